// The texts of failed and timed-out runs: pure functions of the command, status and output.
#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "tools/command/runner.hpp"

using namespace zerun_server::tools::command;
using zerun_server::log::Level;

namespace {

// Short texts stay far below the default limit, so captures made here never cause an "Output
// truncated" note.
CapturedOutput captured(const std::string& bytes, std::size_t limit = OUTPUT_CAPTURE_LIMIT)
{
    CapturedOutput c(limit);
    c.push(bytes);
    return c;
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

TEST(Report, StatusTexts)
{
    EXPECT_EQ(format_exit_status(ExitStatus::exited(100)), "exit code 100");
    EXPECT_EQ(format_exit_status(ExitStatus::signaled(9)), "signal 9");
    // A default-constructed status is neither an exit nor a signal, so it gets a text of its own
    // instead of passing for exit code 0.
    EXPECT_EQ(format_exit_status(ExitStatus{}), "unknown status");
}

TEST(Report, Excerpts)
{
    // An empty optional means there is no excerpt at all, which is not the same as an empty
    // excerpt.
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // Exactly 320 characters is the longest input returned whole. One more, 321, gives "..."
    // followed by the last 320, so the newest text survives.
    const std::string chars320 = repeat("a", 320);
    const Case cases[] = {
        {"", std::nullopt},
        {" \n\t \r\n", std::nullopt},
        {"  one\n\ttwo   three \n", "one two three"},
        {"a\xC2\xA0" "b\xE3\x80\x80" "c", "a b c"},          // Unicode white space splits too
        {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
        {chars320, chars320},
        {chars320 + "b", "..." + repeat("a", 319) + "b"},
        {repeat("\xC3\xA9", 400), "..." + repeat("\xC3\xA9", 320)}, // cut by characters, not bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(output_excerpt(c.input), c.expected) << c.input;
}

TEST(Report, FailurePrefersStderrAndNotesTruncationBeforeExcerpt)
{
    zerun_test::LogCapture logs;
    std::vector<std::string> args = {"-w", "-n", "-L"};
    // Of "123456" this capture keeps "3456", which is why the report says 4 bytes: it counts what
    // was retained, not what was written.
    CapturedOutput out(4);
    out.push("123456"); // truncated
    auto err = captured("first line\n");
    std::string msg = report_command_failure({"iptables", args}, Level::error, ExitStatus::exited(1), out, err);
    // The truncation note comes from stdout although the excerpt comes from stderr. The 11 bytes
    // of stderr include the line feed that the excerpt drops.
    EXPECT_EQ(msg, "Command failed: iptables [\"-w\", \"-n\", \"-L\"] status exit code 1 stdout 4 bytes stderr 11 "
                   "bytes Output truncated output excerpt: first line");
    EXPECT_TRUE(logs->contains(Level::error, RUNNER_TARGET, "Command failure excerpt: first line"));
    EXPECT_TRUE(logs->contains(Level::error, RUNNER_TARGET,
                               "Command failed: iptables [\"-w\", \"-n\", \"-L\"] status exit code 1 stdout 4 bytes "
                               "stderr 11 bytes Output truncated"));
}

TEST(Report, FailureAtProbeLevelWithoutOutput)
{
    zerun_test::LogCapture logs;
    std::vector<std::string> args;
    // Three blanks count as 3 bytes but yield no excerpt, so the message ends after the sizes and
    // no excerpt record is written.
    std::string msg = report_command_failure({"true", args}, Level::debug, ExitStatus::signaled(9), captured(""),
                                             captured("   "));
    EXPECT_EQ(msg, "Command failed: true [] status signal 9 stdout 0 bytes stderr 3 bytes");
    auto records = logs->records();
    // Must be an ASSERT, since records[0] below needs an element.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::debug);
}

TEST(Report, TimeoutSummaries)
{
    zerun_test::LogCapture logs;
    std::vector<std::string> args = {"x"};
    // An empty capture and a missing one give the same returned text. Only the debug records tell
    // "0 bytes" from "could not be collected".
    CommandRef cmd{"prog", args};
    // stdout collected empty, stderr not collected
    EXPECT_EQ(report_command_timeout(cmd, captured(""), std::nullopt),
              "Command timed out: prog [\"x\"] no stdout or stderr output captured before termination");
    EXPECT_TRUE(logs->contains(Level::debug, RUNNER_TARGET,
                               "Command timeout stdout summary for prog [\"x\"]: 0 bytes with no printable output"));
    EXPECT_TRUE(logs->contains(Level::debug, RUNNER_TARGET,
                               "Command timeout stderr output could not be collected for prog [\"x\"]"));
    EXPECT_TRUE(logs->contains(Level::debug, RUNNER_TARGET,
                               "Command timed out without printable stdout or stderr output: prog [\"x\"]"));
    EXPECT_TRUE(logs->contains(Level::error, RUNNER_TARGET, "Command timed out: prog [\"x\"]"));

    // Without this, records of the first call could satisfy the check after the second.
    logs->clear();
    EXPECT_EQ(report_command_timeout(cmd, captured("0123456789"), captured("")),
              "Command timed out: prog [\"x\"] after capturing stdout 10 bytes and stderr 0 bytes output excerpt: "
              "0123456789");
    EXPECT_TRUE(logs->contains(Level::warn, RUNNER_TARGET, "Command timeout excerpt: 0123456789"));
}

TEST(Report, ArgumentListForm)
{
    // The program name stands bare while arguments are quoted and escaped. The argument with a
    // zero byte needs an explicit length, or the string would stop before it.
    EXPECT_EQ(describe_command("p", {}), "p []");
    EXPECT_EQ(describe_command("p", {"a\"b", "c\\d", "l\n\r\t", std::string("z\0", 2), "\x01"}),
              "p [\"a\\\"b\", \"c\\\\d\", \"l\\n\\r\\t\", \"z\\0\", \"\\u{1}\"]");
}

TEST(Capture, RingKeepsNewestBytesAndGrowsOnDemand)
{
    CapturedOutput c(10);
    // Nothing is allocated until the first push.
    EXPECT_EQ(c.capacity(), 0u);
    c.push("abc");
    EXPECT_LE(c.capacity(), 10u);
    // Ten bytes fill the ring exactly, and that is not yet truncation. The two pushed next drop
    // "ab".
    c.push("defghij");
    EXPECT_EQ(c.bytes(), "abcdefghij");
    EXPECT_FALSE(c.truncated());
    c.push("kl");
    EXPECT_EQ(c.bytes(), "cdefghijkl");
    EXPECT_TRUE(c.truncated());
    // A push larger than the whole ring, 13 bytes into 10, leaves just its own last 10.
    c.push("0123456789ABC");
    EXPECT_EQ(c.bytes(), "3456789ABC");

    CapturedOutput big;
    // The limit is 262144, or 32 chunks of 8192. This one extra byte makes the 32nd chunk cross
    // the limit instead of ending on it.
    big.push("x");
    EXPECT_LE(big.capacity(), INITIAL_RING_CAPACITY);
    std::string all;
    for (int i = 0; i < 100; ++i) {
        std::string chunk(8192, static_cast<char>('a' + i % 26));
        all += chunk;
        big.push(chunk);
    }
    EXPECT_EQ(big.size(), OUTPUT_CAPTURE_LIMIT);
    // The stream is 819201 bytes long, so the tail starts at offset 819201 - 262144 = 557057.
    const std::string expected = ("x" + all).substr(all.size() + 1 - OUTPUT_CAPTURE_LIMIT);
    EXPECT_EQ(big.bytes(), expected);
    EXPECT_TRUE(big.truncated());
}
