// The credentials store at its real path, inside the sandbox: a fixed machine identity, the group
// zerun, /etc/zerun in the /etc overlay. The outer test sets that up and runs this binary's
// CredentialsInside tests there (outside the sandbox they skip), then drives the real binary's
// `credentials` commands, the hidden prompt on a pseudo-terminal included.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "error.hpp"
#include "manager/credentials.hpp"
#include "support/capture.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "tools/encryption.hpp"

using namespace zerun_server;
using namespace zerun_server::manager::credentials;
namespace fs = std::filesystem;
using zerun_test::error_of;
using zerun_test::slurp;
using zerun_test::spit;
namespace enc = zerun_server::tools::encryption;

namespace {

const std::string PATH = CREDENTIALS_PATH;
const std::string DIR = "/etc/zerun";
constexpr const char* MACHINE_ID = zerun_test::FIXED_MACHINE_ID;

bool inside_fixture() { return std::getenv("ZERUN_CREDENTIALS_FIXTURE") && std::getenv("ZERUN_SANDBOX"); }




int sh(const std::string& script) { return std::system(script.c_str()); }

// The names in /etc/zerun, so a test sees any temporary file left behind.
std::vector<std::string> dir_listing()
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(DIR, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

int count(const zerun_test::CaptureSink& sink, std::string_view message)
{
    int n = 0;
    for (const auto& r : sink.records())
        n += r.message == message;
    return n;
}

class CredentialsInside : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inside_fixture())
            GTEST_SKIP() << "runs inside the credentials sandbox fixture only";
        ::umask(022);
        std::error_code ec;
        fs::remove_all(DIR, ec);
    }
};

} // namespace

TEST_F(CredentialsInside, SetReplaceAndClearOnDisk)
{
    zerun_test::LogCapture log;
    clear_credentials("legacy_manager"); // nothing stored: no error, no file
    EXPECT_FALSE(fs::exists(PATH));
    EXPECT_FALSE(credentials_available("legacy_manager"));
    EXPECT_EQ(error_of([] { get_credential("legacy_manager"); }).message(), "No credentials stored for legacy_manager");

    set_credentials("legacy_manager", "admin", "pw \xc3\xb6ne");
    const std::string first = slurp(PATH);
    struct stat st {};
    ASSERT_EQ(::stat(PATH.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    group* zerun = ::getgrnam("zerun");
    ASSERT_NE(zerun, nullptr);
    EXPECT_EQ(st.st_gid, zerun->gr_gid);
    EXPECT_EQ(st.st_uid, 0u);
    // The exact layout: the file is the written form of what it holds, and the random parts are
    // a 16-byte salt and two blobs of format version 1.
    CredentialsFile f1 = parse_credentials_json(first);
    EXPECT_EQ(format_credentials_json(f1), first);
    ASSERT_EQ(f1.entries.size(), 1u);
    const StoredCredential& e1 = f1.entries.at("legacy_manager");
    EXPECT_EQ(enc::base64_decode(e1.salt).size(), SALT_LEN);
    EXPECT_EQ(enc::base64_decode(e1.username).size(), 1 + 12 + 5 + 16u);
    EXPECT_EQ(enc::base64_decode(e1.password)[0], '\x01');
    Credentials got = get_credential("legacy_manager");
    EXPECT_EQ(got.username, "admin");
    EXPECT_EQ(got.password, "pw \xc3\xb6ne");
    EXPECT_TRUE(credentials_available("legacy_manager"));

    // The same login again: a fresh salt, so both blobs change too.
    set_credentials("legacy_manager", "admin", "pw \xc3\xb6ne");
    CredentialsFile f2 = read_credentials_file();
    const StoredCredential& e2 = f2.entries.at("legacy_manager");
    EXPECT_NE(e2.salt, e1.salt);
    EXPECT_NE(e2.username, e1.username);
    EXPECT_NE(e2.password, e1.password);

    // A second name sorts by byte value, whatever the order of creation.
    set_credentials("Backup", "u2", "p2");
    std::string two = slurp(PATH);
    EXPECT_LT(two.find("\"Backup\""), two.find("\"legacy_manager\""));
    EXPECT_EQ(read_credentials_file().entries.size(), 2u);

    clear_credentials("Backup");
    EXPECT_EQ(read_credentials_file(), f2); // the other entry as it was
    EXPECT_EQ(dir_listing(), std::vector<std::string>{"credentials.json"});
    clear_credentials("legacy_manager");
    EXPECT_FALSE(fs::exists(PATH));
    EXPECT_TRUE(dir_listing().empty());
    EXPECT_FALSE(credentials_available("legacy_manager"));
    EXPECT_FALSE(log->contains_text("unavailable"));
    EXPECT_FALSE(log->contains_text("pw \xc3\xb6ne"));
    EXPECT_FALSE(log->contains_text(MACHINE_ID));
}

TEST_F(CredentialsInside, CacheNoticesAFileChangedByAnotherProcess)
{
    set_credentials("legacy_manager", "u1", "p1");
    zerun_test::LogCapture log;
    const std::uint64_t derived = zerun_server::tools::encryption::key_derivation_count();
    {
        CredentialCacheGuard guard;
        EXPECT_TRUE(log->contains(log::Level::debug, TARGET, "Credential cache enabled."));
        EXPECT_EQ(get_credential("legacy_manager").username, "u1");
        EXPECT_EQ(count(*log, "Decryption successful."), 2);
        EXPECT_EQ(legacy_manager_login().password, "p1"); // a hit: nothing decrypted again
        EXPECT_EQ(count(*log, "Decryption successful."), 2);

        // Another process stores a new login: the fingerprint changes, the cache reloads.
        ASSERT_EQ(sh(zerun_test::zerun_binary() + " credentials set -u u2 -p p2 >/dev/null"), 0);
        Credentials now = get_credential("legacy_manager");
        EXPECT_EQ(now.username, "u2");
        EXPECT_EQ(now.password, "p2");
        EXPECT_EQ(count(*log, "Decryption successful."), 4);

        // Only the modification time: also a reload.
        ASSERT_EQ(sh("touch -m -d '2001-01-01 00:00:00' " + PATH), 0);
        EXPECT_EQ(get_credential("legacy_manager").username, "u2");
        EXPECT_EQ(count(*log, "Decryption successful."), 6);

        // A link in place of the file: refused, and the probe says no without a warning.
        ASSERT_EQ(sh("mv " + PATH + " /tmp/creds.json && ln -s /tmp/creds.json " + PATH), 0);
        EXPECT_EQ(error_of([] { get_credential("legacy_manager"); }).message(),
                  "Refusing to read credentials metadata from symlink /etc/zerun/credentials.json");
        EXPECT_FALSE(credentials_available("legacy_manager"));
        EXPECT_FALSE(log->contains_text("unavailable"));
        ASSERT_EQ(sh("rm " + PATH + " && mv /tmp/creds.json " + PATH), 0);
    }
    EXPECT_TRUE(log->contains(log::Level::debug, TARGET, "Credential cache disabled."));
    EXPECT_FALSE(credential_cache_enabled());
    // Off again: every lookup decrypts.
    get_credential("legacy_manager");
    EXPECT_EQ(count(*log, "Decryption successful."), 8);
    EXPECT_EQ(zerun_server::tools::encryption::key_derivation_count() - derived, 8u) << "one derivation per decryption";
}

TEST_F(CredentialsInside, FilesThatDoNotGiveTheLogin)
{
    zerun_test::LogCapture log;
    fs::create_directories(DIR);
    // Written on another host: it reads, but does not decrypt.
    zerun_test::TempDir other;
    spit(other / "machine-id", "ffffffffffffffffffffffffffffffff\n");
    enc::MachineIdPaths elsewhere{other / "machine-id", other / "machine-id"};
    std::string salt(16, '\x07');
    CredentialsFile foreign;
    foreign.entries["legacy_manager"] = {enc::encrypt_string("u", salt, elsewhere),
                                         enc::encrypt_string("p", salt, elsewhere), enc::base64_encode(salt)};
    spit(PATH, format_credentials_json(foreign));
    EXPECT_FALSE(credentials_available("legacy_manager"));
    bool warned = false;
    for (const auto& r : log->records())
        warned = warned || (r.level == log::Level::warn && r.target == TARGET &&
                            r.message.starts_with("Credentials for legacy_manager are unavailable: Decryption failed"));
    EXPECT_TRUE(warned);
    Error login = error_of([] { legacy_manager_login(); });
    EXPECT_EQ(login.message(), "Legacy manager credentials are not configured. Use `zerun-server credentials set`.");
    ASSERT_FALSE(login.causes().empty());
    EXPECT_TRUE(login.causes()[0].starts_with("Decryption failed")) << login.causes()[0];

    // A salt without its padding.
    foreign.entries["legacy_manager"].salt = "BwcHBwcHBwcHBwcHBwcHBw";
    spit(PATH, format_credentials_json(foreign));
    EXPECT_EQ(error_of([] { get_credential("legacy_manager"); }).message(), "Failed to decode credentials salt");

    // Malformed: every change is refused until the file is repaired, and it stays as it was.
    spit(PATH, "{\"entries\":{}");
    for (auto op : {+[] { set_credentials("a", "u", "p"); }, +[] { clear_credentials("a"); }}) {
        Error e = error_of(op);
        EXPECT_EQ(e.message(), "Failed to parse credentials JSON");
        EXPECT_EQ(e.causes().at(0), "EOF while parsing an object at line 1 column 13");
    }
    EXPECT_EQ(slurp(PATH), "{\"entries\":{}");

    // A repeated name keeps its later value and extra keys are dropped when written back.
    spit(PATH, "{\"v\":1,\"entries\":{\"a\":{\"username\":\"1\",\"password\":\"1\",\"salt\":\"1\"},"
               "\"a\":{\"x\":0,\"username\":\"2\",\"password\":\"2\",\"salt\":\"2\"}}}");
    set_credentials("b", "u", "p");
    CredentialsFile back = parse_credentials_json(slurp(PATH));
    EXPECT_EQ(back.entries.at("a"), (StoredCredential{"2", "2", "2"}));
    EXPECT_EQ(slurp(PATH).find("\"x\""), std::string::npos);
    EXPECT_EQ(slurp(PATH).find("\"v\""), std::string::npos);

    // A link at the file, or at /etc/zerun: nothing is read through it, nothing is written.
    ASSERT_EQ(sh("mv " + PATH + " /tmp/real.json && ln -s /tmp/real.json " + PATH), 0);
    const std::string real = slurp("/tmp/real.json");
    for (auto op : {+[] { read_credentials_file(); }, +[] { set_credentials("c", "u", "p"); },
                    +[] { clear_credentials("b"); }})
        EXPECT_EQ(error_of(op).message(), "Failed to read credentials file without following symlinks");
    EXPECT_EQ(slurp("/tmp/real.json"), real);
    log->clear();
    EXPECT_FALSE(credentials_available("b"));
    EXPECT_TRUE(log->records().empty());
    ASSERT_EQ(sh("rm -rf " + DIR + " && mkdir /tmp/zerun-real && cp /tmp/real.json /tmp/zerun-real/credentials.json"
                 " && ln -s /tmp/zerun-real " + DIR),
              0);
    EXPECT_EQ(error_of([] { read_credentials_file(); }).message(),
              "Failed to read credentials file without following symlinks");
    EXPECT_FALSE(credentials_available("b"));
    EXPECT_TRUE(log->contains_text("Credentials for b are unavailable: Failed to read credentials file"));
    ASSERT_EQ(sh("rm " + DIR + " && rm -rf /tmp/zerun-real /tmp/real.json"), 0);

    // Without the group zerun nothing is stored at all.
    ASSERT_EQ(sh("cp /etc/group /tmp/group.saved && sed -i '/^zerun:/d' /etc/group"), 0);
    EXPECT_EQ(error_of([] { set_credentials("a", "u", "p"); }).message(), "Group 'zerun' not found");
    EXPECT_TRUE(dir_listing().empty());
    ASSERT_EQ(sh("cat /tmp/group.saved > /etc/group"), 0);
}

// A full disk, a read-only file system: the previous file stays byte for byte, no temporary
// file is left, and a removal that fails is reported instead of claimed.
TEST_F(CredentialsInside, FailedWritesKeepThePreviousFile)
{
    fs::create_directories(DIR);
    ASSERT_EQ(sh("mount -t tmpfs -o size=16k,mode=0755 zerun-test " + DIR), 0);
    set_credentials("a", "user-a", "pass-a");
    const std::string before = slurp(PATH);
    ASSERT_NE(sh("dd if=/dev/zero of=" + DIR + "/fill bs=1k 2>/dev/null"), 0); // until the disk is full
    Error full = error_of([] { set_credentials("b", "user-b", "pass-b"); });
    EXPECT_TRUE(full.message().starts_with("Failed to write /etc/zerun/.credentials.json.tmp.")) << full.message();
    EXPECT_EQ(slurp(PATH), before);
    EXPECT_EQ(dir_listing(), (std::vector<std::string>{"credentials.json", "fill"}));
    ASSERT_EQ(sh("rm " + DIR + "/fill"), 0);

    set_credentials("b", "user-b", "pass-b");
    const std::string two = slurp(PATH);
    ASSERT_EQ(sh("mount -o remount,ro " + DIR), 0);
    EXPECT_NE(error_of([] { set_credentials("c", "u", "p"); }).message(), "");
    EXPECT_NE(error_of([] { clear_credentials("a"); }).message(), "");
    EXPECT_EQ(slurp(PATH), two);
    ASSERT_EQ(sh("mount -o remount,rw " + DIR), 0);
    clear_credentials("b");
    ASSERT_EQ(sh("mount -o remount,ro " + DIR), 0);
    Error removal = error_of([] { clear_credentials("a"); });
    EXPECT_EQ(removal.message(), "Failed to remove /etc/zerun/credentials.json");
    EXPECT_TRUE(fs::exists(PATH));
    EXPECT_EQ(get_credential("a").username, "user-a");
    EXPECT_EQ(sh("umount " + DIR), 0);
}

TEST(CredentialsSandbox, StoreAndCommands)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    const std::string self = zerun_test::self_binary();
    ASSERT_FALSE(self.empty());
    const std::string setup = std::string("set -e\n") + zerun_test::MANAGED_HOST_SETUP + "rm -rf /etc/zerun\n";
    auto inside = box.run(setup + "ZERUN_CREDENTIALS_FIXTURE=1 " + self + " --gtest_filter='CredentialsInside.*' 2>&1");
    EXPECT_EQ(inside.status, 0) << inside.out << inside.err;
    EXPECT_EQ(inside.out.find("SKIPPED"), std::string::npos) << inside.out;
    EXPECT_NE(inside.out.find("[  PASSED  ] 4 tests."), std::string::npos) << inside.out;

    // The commands of the real binary, with the program log at debug level.
    const std::string z = zerun_test::zerun_binary();
    const std::string pty = std::string(ZERUN_TEST_SOURCE_DIR) + "/support/pty_run.py";
    auto prompt = [&](const std::string& keys) {
        return box.run("python3 " + pty + " --wait '(input hidden): ' --keys '" + keys + "' -- " + z +
                       " credentials set -u admin");
    };
    auto r = box.run(setup + "mkdir -p /etc/zerun && printf 'zerun_debug: true\nlog_level: trace\n' > /etc/zerun/config.yml\n" + z +
                     " credentials set -u admin -p 'hunter2 secret'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Credentials stored for legacy_manager.\n");

    r = prompt("\\x1b");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error: Password input cancelled"), std::string::npos) << r.out;
    r = prompt("  \\r");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error: Password cannot be empty"), std::string::npos) << r.out;
    r = prompt("typed s\\x7f3cret\\r");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Enter manager password (input hidden): \r\nCredentials stored for legacy_manager.\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("typed"), std::string::npos) << r.out; // nothing echoed
    r = box.run(z + " credentials set -u admin --name other");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Password is required but stdin is not a TTY. Provide --password instead."),
              std::string::npos)
        << r.err;

    // What the prompt stored is what a later process reads back.
    auto back = box.run("ZERUN_CREDENTIALS_FIXTURE=1 " + self +
                        " --gtest_filter='CredentialsReadBack.*' 2>&1");
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_NE(back.out.find("[  PASSED  ] 1 test."), std::string::npos) << back.out;

    for (const char* cmd : {" credentials set -u x -p y", " credentials clear"}) {
        r = box.run(z + cmd, 65534);
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, "Error: The operation requires root privileges. Please run the program as root or with sudo.\n")
            << cmd;
    }
    r = box.run(z + " credentials clear");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Credentials cleared for legacy_manager.\n");
    r = box.run("test ! -e /etc/zerun/credentials.json && cat /var/log/zerun/*");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Credentials stored for legacy_manager."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Credentials cleared for legacy_manager."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("password=provided"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("password=prompted"), std::string::npos) << r.out;
    for (const char* secret : {"hunter2", "secret", "3cret", MACHINE_ID})
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r.out;
}

TEST(CredentialsReadBack, WhatThePromptStored)
{
    if (!inside_fixture())
        GTEST_SKIP() << "runs inside the credentials sandbox fixture only";
    Credentials c = legacy_manager_login();
    EXPECT_EQ(c.username, "admin");
    EXPECT_EQ(c.password, "typed 3cret");
}
