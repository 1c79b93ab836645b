// One managed file against the management server. The address rule is checked as a table; the
// rest runs inside the sandbox against the fake management server on 127.0.0.1:443 (and :8443),
// reached under the build's own management-server address: its host name and the names a forged
// header path would make are mapped to 127.0.0.1 and the test CA is the sandbox's trust store, so
// a request that went anywhere it should not would show up in the server's log. The outer test
// runs this binary's RemoteInside tests there, and they run the real binary's `update --manager`.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "manager/credentials.hpp"
#include "manager/downloader/download.hpp"
#include "manager/downloader/url.hpp"
#include "manager/manager_support.hpp"
#include "manager/updater/remote.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "support/fake_manager.hpp"
#include "support/helpers.hpp"
#include "support/sandbox.hpp"
#include "support/tls_server.hpp"
#include "tools/encryption.hpp"
#include "tools/files/files_support.hpp"
#include "tools/http.hpp"

namespace zerun_test {
// Drives update_remote_file, and at the end the real binary, through whole updates and checks what
// was sent, printed and written. RemoteSandbox starts this binary again inside the sandbox, where
// the RemoteInside fixture creates one Manager for the suite and clears the server's state before
// each test. A test then writes a local file, publishes a remote one, runs update and compares the
// result, the exact list of requests, and the file's content and mode. This printer makes a
// mismatch in such a request list readable; it must stay in the namespace of ManagerRequest for
// the test library to find it.
void PrintTo(const ManagerRequest& r, std::ostream* os)
{
    *os << r.port << " " << r.method << " " << r.target << " host=" << r.host << " auth=" << r.authorization;
}
} // namespace zerun_test

using namespace zerun_server;
using namespace zerun_server::manager::updater::remote;
using zerun_server::log::Level;
using zerun_test::error_of;
using zerun_test::managed_file;
using zerun_test::ManagerRequest;
using manager_test::mode_of;
using manager_test::read_file;
using manager_test::write_file;
namespace fs = std::filesystem;
namespace downloader = zerun_server::manager::downloader;

TEST(ManagedFileUrl, StaysOnTheManagementServer)
{
    // No trailing slash here, so whatever the directory begins with lands directly behind the host
    // name. That is what makes the refused cases below possible.
    const std::string base = "https://manager.example";
    struct Case {
        std::string dir;
        std::string url; // empty: refused as leaving the server
    };
    // Joined to the base, ".evil.example/" would extend the host name, ":8443/" would add a port,
    // and "@evil.example/" would turn the real host into a user name. "Commands/" and the empty
    // directory run into the host as well. ":443/" is refused although it is the default port for
    // https. "//other.example/" is accepted because it comes after the host and so is only a path.
    const Case cases[] = {
        {"/Commands/", "https://manager.example/Commands/z_tool"},
        {"/Parts/Checkmk/", "https://manager.example/Parts/Checkmk/z_tool"},
        // Joined as written: without a trailing slash directory and name run together.
        {"/Commands", "https://manager.example/Commandsz_tool"},
        {"//other.example/", "https://manager.example//other.example/z_tool"},
        {".evil.example/", ""},
        {":8443/", ""},
        {":443/", ""},
        {"Commands/", ""},
        {"@evil.example/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        if (c.url.empty()) {
            // The message quotes the directory exactly as the header gave it, which lets an
            // operator find the bad line.
            Error e = error_of([&] { managed_file_url(base, c.dir, "z_tool"); });
            EXPECT_EQ(e.message(), "Remote path " + c.dir + " leaves the management server") << c.dir;
        } else {
            EXPECT_EQ(std::string(managed_file_url(base, c.dir, "z_tool").buffer()), c.url) << c.dir;
        }
    }
    // A base with a port keeps it; the address check of every download still applies.
    EXPECT_EQ(std::string(managed_file_url("https://mgr.example:8443", "/C/", "x").buffer()),
              "https://mgr.example:8443/C/x");
    // A character that a URL can't hold is reported as an invalid URL, not as leaving the server.
    EXPECT_EQ(error_of([] { managed_file_url("https://mgr.example", "/C/", "a b"); }).message(), "URL is not valid");
}

// ---- against the fake management server, inside the sandbox ---------------------------------------

namespace {

const std::string REMOTE_LOG = "zerun_server::manager::updater::remote";
const std::string USER = "operator";
// The blank and the two-byte UTF-8 character check that the login is encoded from its raw bytes,
// unchanged.
const std::string PASSWORD = "pass w\xc3\xb6rd";
const std::string TOOL = "/usr/bin/z_tool";

std::string host() { return downloader::manager_host(); }
std::string base() { return std::string(downloader::MANAGER_BASE_URL); }

// The three places a forged path line would send a request to, all mapped to this server.
std::vector<std::string> server_names()
{
    // These belong to the directories ".evil.example/" and "Commands/" once joined to the address.
    // The second is in lower case because host names in URLs are normalised that way. A directory
    // such as ":8443/" needs no name of its own, only the second port.
    return {host(), host() + ".evil.example", host() + "commands"};
}

// Everything the inner tests share: certificates, server, trust store, host names and login.
// Creating it rewrites files under /etc, so it must only be done inside the sandbox.
struct Manager {
    // Declared before the server, which takes its certificate and key from here. The certificate
    // covers all the names, so that a request to a forged one would not be stopped by a name
    // mismatch and go unnoticed.
    zerun_test::TestPki pki{server_names()};
    zerun_test::FakeManager server{pki.cert(), pki.key(), {443, 8443}};

    Manager()
    {
        std::string names;
        for (const std::string& n : server_names())
            names += " " + n;
        // The sandbox's trust store and host names (its /etc is an overlay).
        EXPECT_EQ(std::system(("rm -f /etc/ssl/certs/ca-certificates.crt /etc/hosts && cp " + pki.ca() +
                               " /etc/ssl/certs/ca-certificates.crt && printf '127.0.0.1 localhost" + names +
                               "\\n' > /etc/hosts")
                                  .c_str()),
                  0);
        store_login();
    }
    // Separate from the constructor because SetUp needs it again after a test that has cleared the
    // login.
    static void store_login() { manager::credentials::set_credentials("legacy_manager", USER, PASSWORD); }
};

// The request every lookup and download of the file at remote path should be.
ManagerRequest expected(const std::string& remote_path)
{
    // The host is expected without a port, as 443 is the default for https. The login is sent with
    // every request, lookups included.
    return {443, "GET", remote_path, host(), "Basic " + tools::encryption::base64_encode(USER + ":" + PASSWORD)};
}

// The count tells how far an update went: one request for the version, a second for the power
// line, a third for the download. Comparing the whole list also catches any extra request.
std::vector<ManagerRequest> times(const ManagerRequest& r, std::size_t n) { return std::vector<ManagerRequest>(n, r); }

// The outcome ("ok" or the error's chain) and what was printed.
struct Outcome {
    std::string result;
    std::string out;
};

// Runs one update and turns success or an Error into text that a table can hold. The capture ends
// after the catch, so output printed before a failure is kept as well.
Outcome update(const std::string& path, bool quiet = false)
{
    Outcome o;
    testing::internal::CaptureStdout();
    try {
        runtime::block_on(update_remote_file(path, quiet));
        o.result = "ok";
    } catch (const Error& e) {
        o.result = manager_test::chain(e);
    }
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

// The entries of the directory whose names start with the prefix ("." for temporary files).
std::vector<std::string> entries(const std::string& dir, std::string_view prefix)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(prefix))
            out.push_back(name);
    }
    // Directory iteration has no defined order.
    std::sort(out.begin(), out.end());
    return out;
}

// Uses lstat, so a link gives its own inode and not that of the file it leads to. The result is 0
// when nothing is there.
ino_t inode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class RemoteInside : public ::testing::Test {
protected:
    // Runs even when each test is going to be skipped, hence the check: outside the sandbox
    // nothing may touch /etc.
    static void SetUpTestSuite()
    {
        if (zerun_test::is_inner())
            manager = new Manager();
    }
    // Outside the sandbox the pointer is still null and the delete does nothing.
    static void TearDownTestSuite()
    {
        delete manager;
        manager = nullptr;
    }
    void SetUp() override
    {
        // Must come first. The steps below clear managed directories and use the manager pointer,
        // which is null outside the sandbox.
        ZERUN_REQUIRE_INNER();
        ASSERT_NO_FATAL_FAILURE(manager_test::reset_sandbox_managed_areas());
        server().reset();
        // A test may have removed the login, so it is stored again here. This keeps the tests
        // independent of their order.
        if (!fs::exists(manager::credentials::CREDENTIALS_PATH))
            Manager::store_login();
    }
    static zerun_test::FakeManager& server() { return manager->server; }
    static Manager* manager;
};
Manager* RemoteInside::manager = nullptr;

} // namespace

TEST_F(RemoteInside, UpToDateFileIsCheckedWithTwoRequestsAndLeftAlone)
{
    // Mode 0711 matches neither power line, so applying the local 0750 or the remote 0700 would
    // show up in the mode check.
    write_file(TOOL, managed_file("1.2", "0750", "/Commands/", "echo local\n"), 0711);
    server().publish("/Commands/z_tool", managed_file("1.2", "0700", "/Commands/", "echo remote\n"));
    // The inode shows whether the file was replaced, which an equal content and mode alone would
    // not reveal.
    const ino_t inode = inode_of(TOOL);
    zerun_test::LogCapture logs;
    for (bool quiet : {false, true}) {
        server().reset();
        // Same version but a different body and mode: the version alone decides, so none of this
        // may reach the local file.
        server().publish("/Commands/z_tool", managed_file("1.2", "0700", "/Commands/", "echo remote\n"));
        Outcome o = update(TOOL, quiet);
        EXPECT_EQ(o.result, "ok");
        EXPECT_EQ(o.out, "") << "nothing is printed for a file that is up to date";
        // The version and the power line are looked up; the third request, the download, is left
        // out.
        EXPECT_EQ(server().requests(), times(expected("/Commands/z_tool"), 2));
    }
    EXPECT_EQ(read_file(TOOL), managed_file("1.2", "0750", "/Commands/", "echo local\n"));
    EXPECT_EQ(mode_of(TOOL), S_IFREG | 0711);
    EXPECT_EQ(inode_of(TOOL), inode);
    EXPECT_TRUE(logs->contains(Level::info, REMOTE_LOG, "Checking Zerun file " + TOOL));
    EXPECT_TRUE(logs->contains(Level::info, REMOTE_LOG, TOOL + " is already up to date"));
}

TEST_F(RemoteInside, OtherVersionsAreDownloadedWithTheRemoteMode)
{
    // The mode is exact whatever the umask: it is set on the new file before it appears.
    files_test::UmaskScope mask(077);
    // Between them the cases cover the accepted spellings of a power line: "[0700]" gives 0700 and
    // "+755" gives 0755, just as the plain four digits do.
    struct Case {
        std::string path;
        std::optional<std::string> local; // none: the file does not exist yet
        std::string remote_path;           // where it is fetched from
        std::string remote;
        mode_t mode;
        bool quiet;
        std::string line;
    };
    const Case cases[] = {
        {TOOL, managed_file("1.0", "0755", "/Commands/"), "/Commands/z_tool", managed_file("1.1", "0750", "/Commands/"),
         0750, false, "Updating z_tool from version 1.0 to 1.1\n"},
        // Missing locally: from the default directory, as version 0.0.0.
        {"/usr/bin/z_new", std::nullopt, "/Commands/z_new", managed_file("2.0", "[0700]", "/Commands/"), 0700, false,
         "Updating z_new from version 0.0.0 to 2.0\n"},
        // Versions are compared as text: 1.2 and 1.2.0 differ. Quiet prints nothing.
        {TOOL, managed_file("1.2", "0755", "/Commands/"), "/Commands/z_tool", managed_file("1.2.0", "+755", "/Commands/"),
         0755, true, ""},
        // The local header names the remote directory.
        {"/srv/zerun/scripts/z_check.sh", managed_file("3", "0755", "/Parts/Checkmk/"), "/Parts/Checkmk/z_check.sh",
         managed_file("4", "0644", "/Parts/Checkmk/"), 0644, false, "Updating z_check.sh from version 3 to 4\n"},
    };
    zerun_test::LogCapture logs;
    // The tool path occurs twice, so its local file is written anew with the older version each
    // time.
    for (const Case& c : cases) {
        server().reset();
        if (c.local)
            write_file(c.path, *c.local, 0755);
        else
            fs::create_directories(fs::path(c.path).parent_path());
        server().publish(c.remote_path, c.remote);
        Outcome o = update(c.path, c.quiet);
        EXPECT_EQ(o.result, "ok") << c.path;
        EXPECT_EQ(o.out, c.line) << c.path;
        // Two lookups and one download, whether or not a local file existed.
        EXPECT_EQ(server().requests(), times(expected(c.remote_path), 3)) << c.path;
        // The download replaces the whole file, header lines included.
        EXPECT_EQ(read_file(c.path), c.remote) << c.path;
        EXPECT_EQ(mode_of(c.path), S_IFREG | c.mode) << c.path;
        EXPECT_TRUE(entries(fs::path(c.path).parent_path(), ".").empty()) << "no temporary file left";
    }
    EXPECT_TRUE(logs->contains(Level::info, REMOTE_LOG, "Updating z_tool from version 1.2 to 1.2.0"))
        << "a quiet update is still logged";
}

TEST_F(RemoteInside, RefusedAnswersAndBadHeadersLeaveTheFileAlone)
{
    const std::string old = managed_file("1.0", "0755", "/Commands/");
    const std::string address = base() + "/Commands/z_tool";
    struct Case {
        std::string name;
        std::optional<std::string> remote; // none: 404
        std::string local;
        std::string error;
        // Shows the step that failed: 0 for the local header, before anything is sent, 1 for the
        // remote version, 2 for the remote power line.
        std::size_t requests;
    };
    const Case cases[] = {
        {"404", std::nullopt, old, "Failed to get remote version for " + address + ": 404 Not Found", 1},
        {"no version line", "#!/bin/sh\n# Power: 0755\n", old, "Version line not found in remote content", 1},
        {"no power line", managed_file("1.1", "", "/Commands/"), old, "Power line not found in remote content", 2},
        // A bad mode fails before anything is written, for a newer file as for an equal one.
        {"bad power, newer", managed_file("1.1", "75x", "/Commands/"), old,
         "Invalid remote power string", 2},
        {"bad power, equal", managed_file("1.0", "75x", "/Commands/"), old, "Invalid remote power string", 2},
        {"power too long", managed_file("1.1", "07555", "/Commands/"), old, "Permission string too long", 2},
        {"local path line missing", managed_file("1.1", "0755", "/Commands/"), managed_file("1.0", "0755", ""),
         "Failed to get remote path | Path marker missing in header", 0},
        {"local version missing", managed_file("1.1", "0755", "/Commands/"), "#!/bin/sh\n#Path: /Commands/\n",
         "Failed to get local version | Failed to parse version header | Version line not found in header", 0},
    };
    zerun_test::LogCapture logs;
    for (const Case& c : cases) {
        server().reset();
        // Mode 0711 is unlike every mode in the headers, so a mode change without a content change
        // would be noticed.
        write_file(TOOL, c.local, 0711);
        if (c.remote)
            server().publish("/Commands/z_tool", *c.remote);
        Outcome o = update(TOOL);
        // Only the beginning is compared, since a bad power string carries a further cause behind
        // its message.
        EXPECT_EQ(o.result.substr(0, c.error.size()), c.error) << c.name << ": " << o.result;
        EXPECT_EQ(o.out, "") << c.name;
        EXPECT_EQ(server().requests(), times(expected("/Commands/z_tool"), c.requests)) << c.name;
        EXPECT_EQ(read_file(TOOL), c.local) << c.name;
        EXPECT_EQ(mode_of(TOOL), S_IFREG | 0711) << c.name;
        EXPECT_TRUE(entries("/usr/bin", ".").empty()) << c.name;
    }
    // A refused mode is logged as an error with the file's path, which the returned message lacks.
    EXPECT_TRUE(logs->contains(Level::error, REMOTE_LOG, "Invalid remote power for " + TOOL + ": Invalid remote power string"));
    EXPECT_TRUE(logs->contains(Level::error, REMOTE_LOG, "Invalid remote power for " + TOOL + ": Permission string too long"));
}

TEST_F(RemoteInside, VersionReadBackMustMatchTheRemoteOne)
{
    // The file changes on the server between the lookups and the download.
    write_file(TOOL, managed_file("1.0", "0755", "/Commands/"), 0755);
    // Differs from the looked-up content in both version and mode, so the checks below can tell
    // which answer each value came from.
    const std::string changed = managed_file("1.3", "0700", "/Commands/");
    // The answers are used up in order: the first gives version 1.1, the second mode 0750, and the
    // third is the body that gets stored. Reading 1.3 back from the file does not match 1.1, so
    // the update fails after the file has been replaced.
    server().publish_sequence("/Commands/z_tool", {managed_file("1.1", "0750", "/Commands/"),
                                                   managed_file("1.1", "0750", "/Commands/"), changed});
    Outcome o = update(TOOL);
    EXPECT_EQ(o.result, "Update failed from version 1.0 to 1.1");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(server().requests(), times(expected("/Commands/z_tool"), 3));
    EXPECT_EQ(read_file(TOOL), changed) << "the downloaded content stays";
    EXPECT_EQ(mode_of(TOOL), S_IFREG | 0750) << "with the mode of the power line that was checked";

    // A version line below the local header's 32 lines is found remotely but not read back.
    server().reset();
    write_file(TOOL, managed_file("1.0", "0755", "/Commands/"), 0755);
    std::string deep = "#!/bin/sh\n# Power: 0755\n#Path: /Commands/\n";
    for (int i = 0; i < 40; ++i)
        deep += "# filler\n";
    deep += "#Version: 2.0\n";
    server().publish("/Commands/z_tool", deep);
    o = update(TOOL);
    EXPECT_EQ(o.result, "Failed to parse version header | Version line not found in header");
    // As above, the failure comes after the replacement and the new content is not rolled back.
    EXPECT_EQ(read_file(TOOL), deep);
}

TEST_F(RemoteInside, HeaderPathsLeavingTheServerSendNothing)
{
    // Each name and port such a path would reach does lead to this server, so a request sent there
    // would be in its log.
    std::string probe_dir = "/srv/zerun/probe";
    fs::create_directories(probe_dir);
    // This part proves that the test can detect a stray request at all. Without it, an empty log
    // further down could simply mean that the names lead nowhere.
    for (const std::string& url : {"https://" + host() + ".evil.example/probe", "https://" + host() + "commands/probe",
                                   "https://" + host() + ":8443/probe"}) {
        auto request = downloader::download::prepare_get(tools::http::shared_http_client(),
                                                         downloader::validate_https_url(url));
        Error e = error_of([&] {
            runtime::block_on(downloader::download::download_file(request, probe_dir + "/p",
                                                                  std::string(downloader::download::SEND_WITHOUT_LOGIN)));
        });
        // The 404 is the wanted answer: it comes from the server itself, so the name, the port and
        // the certificate all worked.
        EXPECT_EQ(e.message(), "Failed to download file from " + url + " with status 404 Not Found");
    }
    auto probes = server().requests();
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].host, host() + ".evil.example");
    EXPECT_EQ(probes[1].host, host() + "commands");
    EXPECT_EQ(probes[2].port, 8443);

    for (const std::string dir : {".evil.example/", ":8443/", "Commands/"}) {
        server().reset();
        const std::string local = managed_file("1.0", "0755", dir);
        write_file(TOOL, local, 0755);
        // A stray request would find a newer file at /z_tool, the path left over once the
        // directory has run into the host or port, and the update would then visibly go through.
        for (const std::string path : {"/z_tool", "/Commands/z_tool", "/probe"})
            server().publish(path, managed_file("2.0", "0755", "/Commands/"));
        Outcome o = update(TOOL);
        EXPECT_EQ(o.result, "Remote path " + dir + " leaves the management server");
        EXPECT_TRUE(server().requests().empty()) << dir;
        // Stronger than an empty request log: no connection was even opened, so the refusal came
        // before any handshake.
        EXPECT_EQ(server().connections(), 0) << dir;
        EXPECT_EQ(read_file(TOOL), local);
    }
}

TEST_F(RemoteInside, LinksAreRefusedBeforeAnythingIsSent)
{
    // Two kinds of link: the file itself, and a directory above it. Both lead to valid older files
    // with a newer version published, so following either link would change a file.
    write_file("/usr/bin/z_real", managed_file("1.0", "0755", "/Commands/"), 0755);
    fs::create_symlink("/usr/bin/z_real", "/usr/bin/z_link");
    fs::create_directories("/srv/zerun/real");
    write_file("/srv/zerun/real/z_tool", managed_file("1.0", "0755", "/Commands/"), 0755);
    fs::create_directory_symlink("/srv/zerun/real", "/srv/zerun/linked");
    server().publish("/Commands/z_real", managed_file("2.0", "0755", "/Commands/"));
    server().publish("/Commands/z_link", managed_file("2.0", "0755", "/Commands/"));
    server().publish("/Commands/z_tool", managed_file("2.0", "0755", "/Commands/"));
    // A link in the last place is refused by name, while one higher up is reported by the check of
    // the path's components.
    EXPECT_EQ(update("/usr/bin/z_link").result, "Refusing to update symlink /usr/bin/z_link");
    EXPECT_EQ(update("/srv/zerun/linked/z_tool").result, "path component is a symlink");
    EXPECT_TRUE(server().requests().empty());
    EXPECT_EQ(read_file("/usr/bin/z_real"), managed_file("1.0", "0755", "/Commands/"));
    EXPECT_EQ(read_file("/srv/zerun/real/z_tool"), managed_file("1.0", "0755", "/Commands/"));
}

TEST_F(RemoteInside, WithoutALoginThePackagedCopyIsUsed)
{
    // Having no stored login is what switches update_remote_file from the server to the packaged
    // files.
    manager::credentials::clear_credentials("legacy_manager");
    ASSERT_FALSE(fs::exists("/etc/zerun/credentials.json"));
    // Mode 0644 differs from the 0750 in the power line, so the check below shows which one is
    // used.
    write_file("/usr/share/zerun/assets/bin/z_tool", managed_file("2.0", "0750", "/Commands/"), 0644);
    write_file("/usr/bin/z_unpackaged", managed_file("1.0", "0755", "/Commands/"), 0755);
    fs::create_directories("/srv/zerun/scripts");
    // Newer than the packaged 2.0, so asking the server would give a different version.
    server().publish("/Commands/z_tool", managed_file("3.0", "0755", "/Commands/"));
    struct Case {
        std::string path;
        std::string result;
        std::string out;
    };
    // The order matters: the second case finds the 2.0 that the first installed and therefore
    // prints nothing. A command without a packaged copy is reported but still succeeds, a missing
    // script is an error because scripts are only replaced and not newly deployed, and a path
    // outside the packaged areas can't do without a login.
    const Case cases[] = {
        {TOOL, "ok", "Installed /usr/bin/z_tool (version 2.0)\n"},
        {TOOL, "ok", ""},
        {"/usr/bin/z_unpackaged", "ok", "Packaged asset missing: /usr/share/zerun/assets/bin/z_unpackaged\n"},
        {"/srv/zerun/scripts/x.sh", "Target script is missing, run setup to deploy packaged scripts first", ""},
        {"/opt/zerun/z_x", "Login data is required to update /opt/zerun/z_x", ""},
    };
    for (const Case& c : cases) {
        Outcome o = update(c.path);
        EXPECT_EQ(o.result, c.result) << c.path;
        EXPECT_EQ(o.out, c.out) << c.path;
    }
    EXPECT_EQ(read_file(TOOL), managed_file("2.0", "0750", "/Commands/"));
    EXPECT_EQ(mode_of(TOOL), S_IFREG | 0750);
    // Even the files that have no packaged copy must not fall back to the server.
    EXPECT_TRUE(server().requests().empty());
    EXPECT_EQ(server().connections(), 0);
}

TEST_F(RemoteInside, UpdateCommand)
{
    // From here on the real program runs as its own process, so the exit status and both output
    // streams are checked too.
    const std::string z = zerun_test::zerun_binary();
    write_file(TOOL, managed_file("1.0", "0755", "/Commands/"), 0755);
    const std::string remote = managed_file("1.1", "0750", "/Commands/");
    server().publish("/Commands/z_tool", remote);

    // --manager wins over --zerun: only this one file is looked at.
    auto r = zerun_test::run_host(z + " update --manager " + TOOL + " --zerun");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Updating z_tool from version 1.0 to 1.1\n");
    EXPECT_EQ(server().requests(), times(expected("/Commands/z_tool"), 3));
    EXPECT_EQ(read_file(TOOL), remote);
    EXPECT_EQ(mode_of(TOOL), S_IFREG | 0750);

    // The first run has brought the file to 1.1, so the same command now only does its two
    // lookups.
    server().reset();
    server().publish("/Commands/z_tool", remote);
    r = zerun_test::run_host(z + " update --manager " + TOOL);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server().requests(), times(expected("/Commands/z_tool"), 2));

    struct Failing {
        std::string path;
        std::string local; // written first unless empty
        std::string error;
    };
    // The first two paths are allowed and fail later, at the header's directory and at the server.
    // The last two are turned down for the path alone: "/usr/bin/../sbin/z_tool" would lead to an
    // allowed directory, but it is refused as written.
    const Failing failing[] = {
        {"/usr/bin/z_evil", managed_file("1.0", "0755", ".evil.example/"),
         "Error: Remote path .evil.example/ leaves the management server\n"},
        {"/usr/sbin/z_gone", managed_file("1.0", "0755", "/Commands/"),
         "Error: Failed to get remote version for " + base() + "/Commands/z_gone: 404 Not Found\n"},
        {"/opt/zerun/z_tool", "", "Error: manager path not allowed\n"},
        {"/usr/bin/../sbin/z_tool", "", "Error: manager path not allowed\n"},
    };
    for (const Failing& f : failing) {
        server().reset();
        if (!f.local.empty())
            write_file(f.path, f.local, 0755);
        r = zerun_test::run_host(z + " update --manager " + f.path);
        EXPECT_EQ(r.status, 1) << f.path;
        EXPECT_EQ(r.out, "") << f.path;
        // Searched for within the error output, so other lines there do not matter.
        EXPECT_NE(r.err.find(f.error), std::string::npos) << f.path << ": " << r.err;
        // Only the file that the server does not have gets as far as a request, its version
        // lookup; the others stop before sending.
        std::size_t sent = f.path == "/usr/sbin/z_gone" ? 1 : 0;
        EXPECT_EQ(server().requests(), times(expected("/Commands/" + fs::path(f.path).filename().string()), sent))
            << f.path;
    }

    // No login stored: the packaged copy.
    r = zerun_test::run_host(z + " credentials clear");
    // The login is removed through the program itself, so this also shows that a later run sees
    // the change.
    ASSERT_EQ(r.status, 0) << r.err;
    server().reset();
    write_file("/usr/share/zerun/assets/sbin/z_admin", managed_file("2.0", "0700", "/Commands/"), 0644);
    r = zerun_test::run_host(z + " update --manager /usr/sbin/z_admin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Installed /usr/sbin/z_admin (version 2.0)\n");
    EXPECT_EQ(mode_of("/usr/sbin/z_admin"), S_IFREG | 0700);
    EXPECT_EQ(server().connections(), 0);
}

TEST(RemoteSandbox, ManagedFilesAgainstTheManagementServer)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box(true);
    box.add_recording_fake("chmod");
    // Proxy settings inherited from the outside would send the requests elsewhere, so they are
    // removed before the inner tests start.
    auto r = box.run("set -e\n"
                     "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY\n" +
                     std::string(zerun_test::MANAGED_HOST_SETUP) + zerun_test::inner_command("RemoteInside.*") + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Skipped tests still end with status 0, so the status alone would not show that the inner
    // tests really ran.
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
    // The number of RemoteInside tests. It has to be changed whenever one is added or removed, and
    // it catches a filter that selects too few.
    EXPECT_NE(r.out.find("[  PASSED  ] 8 tests."), std::string::npos) << r.out;
    EXPECT_EQ(box.calls("chmod"), "") << "modes are set on the new file's descriptor, never by a program";
}
