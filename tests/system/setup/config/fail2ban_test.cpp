// The fail2ban jail: the derivation as a table and on Debian's stock jail.conf, and, inside the
// sandbox, fail2ban's own reading of the result before it replaces the old jail.local.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "support/capture.hpp"
#include "runtime.hpp"
#include "system/setup/config/fail2ban.hpp"
#include "system/setup/config/file_ops.hpp"

#include "inside.hpp"
#include "scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::fail2ban;
using zerun_server::runtime::block_on;
namespace file_ops = zerun_server::system::setup::config::file_ops;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

std::string fixture(const std::string& name)
{
    return setup_test::slurp(std::string(ZERUN_TEST_SOURCE_DIR) + "/fixtures/setup/" + name);
}

// Passes the text through split_lines, derive_jail_local and join_lines, so the tables can compare
// whole files. Splitting drops the carriage returns and joining ends the text with a newline,
// which is why the expected texts use plain \n throughout and an empty result reads as "\n".
std::string derived(const std::string& text, std::uint16_t port)
{
    return file_ops::join_lines(derive_jail_local(file_ops::split_lines(text), port));
}

} // namespace

// A line sets the key only if the key stands at its start and nothing but blanks or tabs separates
// it from the equals sign.
TEST(SetsIniKey, Table)
{
    EXPECT_TRUE(sets_ini_key("bantime = 10m", "bantime"));
    EXPECT_TRUE(sets_ini_key("bantime  = 10m", "bantime"));
    EXPECT_TRUE(sets_ini_key("bantime\t=10m", "bantime"));
    EXPECT_TRUE(sets_ini_key("bantime=10m", "bantime"));
    // A plain prefix match would take this line and the next for bantime and overwrite an
    // unrelated option.
    EXPECT_FALSE(sets_ini_key("bantime.increment = true", "bantime"));
    EXPECT_FALSE(sets_ini_key("bantimes = 1", "bantime"));
    EXPECT_FALSE(sets_ini_key("#bantime = 1", "bantime"));
    // Without an equals sign there is no assignment, and in the next line another word stands
    // between the key and the sign.
    EXPECT_FALSE(sets_ini_key("bantime", "bantime"));
    EXPECT_FALSE(sets_ini_key("bantime 5 = 1", "bantime"));
}

TEST(DeriveJailLocal, Table)
{
    struct Case {
        const char* name;
        std::string in;
        std::uint16_t port;
        std::string out;
    };
    // Port 22 leaves port lines alone. Another port touches just the section whose header is
    // exactly [sshd]: with 2222 a port line there is rewritten in place, a section without one
    // gets it right below the header, and a file without the section gets both lines at the end.
    // Port lines of other sections keep their value.
    std::vector<Case> cases = {
        {"port 22 changes only bantime and maxretry", "[DEFAULT]\r\nbantime  = 10m\r\nmaxretry = 5\r\n[sshd]\r\nport = ssh\r\n",
         22, "[DEFAULT]\nbantime = -1\nmaxretry = 2\n[sshd]\nport = ssh\n"},
        {"an aligned port line of [sshd] is rewritten, nothing inserted", "[sshd]\n\nport    = ssh\nlogpath = x\n", 2222,
         "[sshd]\n\nport = 2222\nlogpath = x\n"},
        {"no port line in [sshd]: inserted after the header", "[sshd]\nenabled = true\n[other]\nport = ssh\n", 2222,
         "[sshd]\nport = 2222\nenabled = true\n[other]\nport = ssh\n"},
        {"no [sshd] at all: appended", "[DEFAULT]\nport = 0:65535\n", 2222, "[DEFAULT]\nport = 0:65535\n[sshd]\nport = 2222\n"},
        {"a header with a trailing blank is another section", "[sshd] \nport = ssh\n", 2222,
         "[sshd] \nport = ssh\n[sshd]\nport = 2222\n"},
        {"indented settings lose the indentation; look-alikes stay",
         "  maxretry = 3\nbantime.increment = true\n#bantime = 1\n", 22, "maxretry = 2\nbantime.increment = true\n#bantime = 1\n"},
        {"empty file, port 22", "", 22, "\n"},
        {"empty file, port 2222", "", 2222, "[sshd]\nport = 2222\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(derived(c.in, c.port), c.out) << c.name;
}

TEST(DeriveJailLocal, DebianStockFileGolden)
{
    const std::string stock = fixture("jail.conf.debian12");
    // Stops here on an empty fixture, since comparing results derived from no text would prove
    // nothing about the stock file.
    ASSERT_FALSE(stock.empty());
    // Compared inside EXPECT_TRUE, so a mismatch reports false instead of printing two whole
    // configuration files.
    EXPECT_TRUE(derived(stock, 22) == fixture("jail.local.debian12.port22"));
    EXPECT_TRUE(derived(stock, 2222) == fixture("jail.local.debian12.port2222"));
}

// The steps build on each other: the first run creates jail.local, the refused run must leave it
// as it is, the third replaces it, and the last one fails for want of jail.conf.
ZERUN_SANDBOX_TEST(Fail2banSandbox, CheckedByFail2banBeforeTheReplace, .prepare = setup_test::fake_systemctl)
{
    const std::string dir = "/etc/fail2ban";
    setup_test::spit(dir + "/jail.conf", fixture("jail.conf.debian12"));
    // With no old jail.local, the 0644 checked below is the mode given to a new file, not one
    // carried over.
    fs::remove(dir + "/jail.local");

    auto capture = std::make_shared<zerun_test::CaptureSink>();
    log::set_sink(capture, log::Level::trace);
    block_on(configure_fail2ban(2222));
    log::clear_sink();
    EXPECT_TRUE(capture->contains(log::Level::info, LOG_TARGET, "Configuring Fail2ban"));
    EXPECT_TRUE(setup_test::slurp(dir + "/jail.local") == fixture("jail.local.debian12.port2222"));
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/jail.local").c_str(), &st), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so an extra special bit fails
    // the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Comparing the whole record also rules out any further systemctl call.
    EXPECT_EQ(setup_test::systemctl_calls(), "restart fail2ban\n");

    // fail2ban itself reads permanent bans and the new port for the SSH jail.
    auto dump = zerun_test::run_host("fail2ban-client -d 2>&1");
    EXPECT_EQ(dump.status, 0) << dump.out;
    EXPECT_NE(dump.out.find("['set', 'sshd', 'bantime', '-1']"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("['set', 'sshd', 'maxretry', 2]"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("['port', '2222']"), std::string::npos) << dump.out;

    // A configuration fail2ban refuses (a jail.d file setting an option twice): the old
    // jail.local stays, nothing is restarted, nothing is left behind.
    ::chmod((dir + "/jail.local").c_str(), 0640);
    // Kept to compare after the refused run with port 2200, which would have changed the port
    // line.
    const std::string before = setup_test::slurp(dir + "/jail.local");
    setup_test::spit(dir + "/jail.d/broken.conf", "[sshd]\nport = 1\nport = 2\n");
    try {
        block_on(configure_fail2ban(2200));
        // Reached only when no exception came; it marks the test failed but lets the remaining
        // checks run.
        ADD_FAILURE() << "a refused configuration was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Fail2ban configuration validation failed") << zerun_test::error_chain_text(e);
    }
    EXPECT_TRUE(setup_test::slurp(dir + "/jail.local") == before);
    // The record accumulates over the test, so the single line from the first run means that no
    // second restart was asked for.
    EXPECT_EQ(setup_test::systemctl_calls(), "restart fail2ban\n");
    // A name with a leading dot here would be a temporary file left beside jail.local.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    for (const auto& e : fs::directory_iterator("/tmp"))
        EXPECT_FALSE(e.path().filename().string().starts_with("zerun-fail2ban-check")) << e.path();
    // This file has to go before the next run, or fail2ban would refuse that configuration too.
    fs::remove(dir + "/jail.d/broken.conf");

    // An existing jail.local keeps its mode.
    block_on(configure_fail2ban(22));
    // Port 2222 from the first run is gone, because the result is derived from jail.conf and not
    // from the previous jail.local.
    EXPECT_TRUE(setup_test::slurp(dir + "/jail.local") == fixture("jail.local.debian12.port22"));
    ASSERT_EQ(::stat((dir + "/jail.local").c_str(), &st), 0);
    // 0640 was set by the chmod before the refused run; a fixed 0644 would open the file to other
    // users again.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // fail2ban not installed: no jail.conf.
    fs::remove(dir + "/jail.conf");
    try {
        block_on(configure_fail2ban(22));
        ADD_FAILURE() << "a missing jail.conf was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to read jail.conf");
    }
}
