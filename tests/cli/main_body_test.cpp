// The main body run for real inside the sandbox: the logger policy, the start, details and end
// records in /var/log/zerun/zerun.log, and the final report.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/sandbox.hpp"

using zerun_test::Sandbox;
using zerun_test::zerun_binary;

namespace {

std::string bin() { return zerun_binary(); }

// The log lines without their time stamps.
std::string log_messages(const Sandbox& box)
{
    // Only standard output is returned, so a missing log file gives an empty text and the searches
    // for expected records fail on it.
    auto r = box.run("sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} //' /var/log/zerun/zerun.log");
    return r.out;
}

// The text with every run of digits directly before "ms" written as "N".
std::string without_millis(const std::string& text)
{
    // Durations differ from run to run, so they must go before a text comparison. In "from 5 lines
    // in 12ms" the 5 is copied as it is, while 12 becomes N, giving "from 5 lines in Nms".
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9')
            ++j;
        // When the digits end the text, j equals its size; compare accepts that position and finds
        // nothing equal to "ms", so the digits are copied unchanged.
        if (j > i && text.compare(j, 2, "ms") == 0) {
            out += 'N';
            i = j;
        } else if (j > i) {
            out.append(text, i, j - i);
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

} // namespace

TEST(MainBody, RootTrimIsLoggedWithItsDuration)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // The empty config.yml matters: it counts as a readable configuration, which is why standard
    // error stays empty here, while the later run without the file logs a warning.
    auto r = box.run("set -e; mkdir -p /etc/zerun; touch /etc/zerun/config.yml; seq 1 5 > /var/log/app.log; " +
                     bin() + " trim --file /var/log/app.log --lines 3");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string log = log_messages(box);
    // One search over three joined lines also proves that the records follow each other directly,
    // with nothing logged between them.
    EXPECT_NE(without_millis(log).find("[INFO] Starting CLI command `trim`\n"
                                       "[INFO] /var/log/app.log was shortened from 5 lines to 3 lines\n"
                                       "[INFO] CLI command `trim` completed in Nms\n"),
              std::string::npos)
        << log;
    // At the info level the details record is not written.
    EXPECT_EQ(log.find("CLI command details"), std::string::npos) << log;

    // Without a readable configuration the trim still runs below /var/log, after a warning.
    auto again = box.run("rm /etc/zerun/config.yml; seq 1 5 > /var/log/app.log; " + bin() +
                         " trim --file /var/log/app.log --lines 3");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(log_messages(box).find("[WARN] Failed to load configuration for trim: Failed to read config file: "
                                     "/etc/zerun/config.yml\n"),
              std::string::npos);
}

TEST(MainBody, DebugAddsTheDetailsAndFailuresAreErrors)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // There is no "set -e" and no "|| true" here, so the status of the script is that of the
    // failing trim.
    auto r = box.run("mkdir -p /etc/zerun; printf 'zerun_debug: true\\n' > /etc/zerun/config.yml; " + bin() +
                     " trim --file /var/log/missing.log --lines 7");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: You need write permission on the file to trim it\n\nCaused by:\n    File not found "
                     "/var/log/missing.log\n");
    std::string log = log_messages(box);
    // With zerun_debug on, a record carries its module path after the level; the info-level run
    // above shows the same kind of records without it.
    EXPECT_NE(log.find("[DEBUG] zerun_server::cli::dispatch: CLI command details for `trim`: "
                       "file=/var/log/missing.log lines=7\n"),
              std::string::npos)
        << log;
    // The log record holds only the outer message. The cause, "File not found", is reported on
    // standard error alone.
    EXPECT_NE(without_millis(log).find("[ERROR] zerun_server::cli::dispatch: CLI command `trim` failed after Nms: "
                                       "You need write permission on the file to trim it\n"),
              std::string::npos)
        << log;
}

TEST(MainBody, ConfiguredTrimPathIsAllowed)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // The two runs differ only in the spelling of the path. The listed spelling is trimmed and
    // leaves the last of four lines, "4"; the one with a doubled slash is refused, so an
    // equivalent path does not match the list.
    auto r = box.run("set -e; mkdir -p /etc/zerun; printf 'trim_logs:\\n  - /etc/app.log\\n' > /etc/zerun/config.yml; "
                     "seq 1 4 > /etc/app.log; " +
                     bin() + " trim --file /etc/app.log --lines 1; cat /etc/app.log; " + bin() +
                     " trim --file /etc//app.log --lines 1 || true");
    EXPECT_EQ(r.out, "Trim completed for /etc/app.log with 1 lines\n4\n");
    EXPECT_EQ(r.err, "Error: trim path is not allowed\n");
}

TEST(MainBody, LoggerThatCannotStart)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // A file where the log directory belongs.
    ASSERT_EQ(box.run("touch /var/log/zerun").status, 0);
    // A logger that fails to start is no reason to refuse a trim: the work is done, the status is
    // 0 and the failure shows only as a warning.
    auto trim = box.run("seq 1 3 > /tmp/a.log; " + bin() + " trim --file /tmp/a.log --lines 1");
    EXPECT_EQ(trim.status, 0);
    EXPECT_EQ(trim.out, "Trim completed for /tmp/a.log with 1 lines\n");
    EXPECT_EQ(trim.err.rfind("Warning: Failed to initialize logger: ", 0), 0u) << trim.err;
    // A single newline means that the warning is the whole of standard error.
    EXPECT_EQ(std::count(trim.err.begin(), trim.err.end(), '\n'), 1);

    // The service cannot run without its log: the final error before any service work.
    auto service = box.run(bin() + " service");
    EXPECT_EQ(service.status, 1);
    EXPECT_EQ(service.out, "");
    EXPECT_EQ(service.err.rfind("Error: ", 0), 0u) << service.err;
    // The failure must arrive as the final error, not as the warning that trim gives for the same
    // cause.
    EXPECT_EQ(service.err.find("Warning"), std::string::npos) << service.err;
}

TEST(MainBody, NonRootRunWritesNoRecord)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // The directory is writable for everyone and debug is on, so neither permissions nor the level
    // can explain an empty directory. What remains is that a run by another user starts no log
    // file.
    ASSERT_EQ(box.run("mkdir -p /var/log/zerun /etc/zerun; chmod 0777 /var/log/zerun; "
                      "printf 'zerun_debug: true\\n' > /etc/zerun/config.yml")
                  .status,
              0);
    // The second argument is the user id the script runs as, here 65534 instead of root.
    auto r = box.run("seq 1 3 > /tmp/u.log; " + bin() + " trim --file /tmp/u.log --lines 1", 65534);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.run("ls -A /var/log/zerun").out, "");
}
