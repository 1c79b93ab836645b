// The executable itself: exit statuses and streams, the final report, and commands run for real
// inside the sandbox.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "support/sandbox.hpp"

using zerun_test::Sandbox;
using zerun_test::zerun_binary;

namespace {

std::string bin() { return zerun_binary(); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

// Parsing ends these before any logger or runtime starts; they still run inside the sandbox, so
// a fault that got past parsing could not touch the host.
TEST(Binary, HelpVersionAndUsageErrors)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    struct Case {
        std::string args;
        int status;
        std::string out_prefix;
        std::string err_prefix;
    };
    const std::vector<Case> cases = {
        {"", 2, "", "Zerun-Server management software\nUsage: zerun-server"},
        {"firewall", 2, "", "Manage the Zerun firewall\nUsage: zerun-server firewall"},
        {"credentials", 2, "", "Manage stored login credentials\nUsage: zerun-server credentials"},
        {"--help", 0, "Zerun-Server management software\n", ""},
        {"help credentials set", 0, "Store legacy manager login credentials\n", ""},
        {"--version", 0, "zerun-server 0.7.10\n", ""},
        {"service --version", 2, "", "error: "},
        {"trim --file /tmp/x --lines 100001", 2, "", "error: "},
        {"setup Config", 2, "", "error: "},
        {"log info $'\\xff'", 2, "", "error: invalid UTF-8"},
        {"bogus", 2, "", "error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = box.run(bin() + " " + c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.out_prefix.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_TRUE(starts_with(r.out, c.out_prefix)) << r.out;
        }
        if (c.err_prefix.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(starts_with(r.err, c.err_prefix)) << r.err;
        }
    }
    EXPECT_EQ(box.run(bin() + " --version").out, "zerun-server 0.7.10\n");
    // The bounds of --lines are reported with the value and the range.
    EXPECT_NE(box.run(bin() + " trim --file /tmp/x --lines 100001").err.find("100001 is not in 0..=100000"),
              std::string::npos);
}

TEST(Binary, FinalReportWithoutAndWithACause)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // No cause: the message alone.
    auto none = box.run(bin() + " trim --file /etc/passwd", 65534);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "Error: trim path is not allowed\n");

    // One cause, indented by four blanks below "Caused by:".
    auto one = box.run(bin() + " trim --file /tmp/missing.log", 65534);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "Error: You need write permission on the file to trim it\n\nCaused by:\n    File not found "
                       "/tmp/missing.log\n");
}

TEST(Binary, ServiceAsNonRootNamesTheMissingPrivilege)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    auto r = box.run(bin() + " service; echo status=$?; test -e /var/log/zerun && echo log-dir-created || true", 65534);
    EXPECT_EQ(r.err, "Error: The operation requires root privileges. Please run the program as root or with sudo.\n");
    EXPECT_EQ(r.out, "status=1\n");
}

TEST(Binary, NonRootRunsStartNoLogger)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    auto r = box.run(bin() + " trim --file /tmp/none; test -e /var/log/zerun && echo log-dir-created || true", 65534);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

// A mistyped word says what was wrong; run as an unprivileged user, as an operator would.
TEST(Binary, MistypedCommandsNameTheWord)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    const std::string tail = "\n\nFor more information, try '--help'.\n";
    struct Case {
        std::string args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"frob", "error: unrecognized subcommand 'frob'" + tail},
        {"firewall frob", "error: unrecognized subcommand 'frob'" + tail},
        {"credentials clar", "error: unrecognized subcommand 'clar'" + tail},
        {"--frob", "error: unexpected argument '--frob' found" + tail},
        {"firewall --ipv6", "error: unexpected argument '--ipv6' found" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = box.run(bin() + " " + c.args + "; echo status=$?", 65534);
        EXPECT_EQ(r.out, "status=2\n");
        EXPECT_EQ(r.err, c.err);
    }
}

// The command table: which handlers need root (setup checks it itself, after TERM), and the
// selector of `update` that picks --manager over --zerun.
TEST(Binary, TableRowsCheckRoot)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    const std::string root_error =
        "Error: The operation requires root privileges. Please run the program as root or with sudo.\n";
    struct Case {
        std::string args;
        std::optional<int> uid;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"credentials set -u admin -p pw", 65534, root_error},
        {"credentials clear", 65534, root_error},
        {"firewall show", 65534, root_error},
        {"setup network", 65534, root_error},
        {"update --manager /etc/passwd", std::nullopt, "Error: manager path not allowed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = box.run(bin() + " " + c.args + "; echo status=$?", c.uid);
        EXPECT_EQ(r.out, "status=1\n");
        EXPECT_EQ(r.err, c.err);
    }
}
