// The cursor file's text, where a scan resumes, and how the file is written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "support/capture.hpp"
#include "tools/analyser/cursor.hpp"
#include "tools/files/files_support.hpp"

using namespace zerun_server::tools::analyser;
using zerun_server::Error;
using zerun_server::log::Level;

namespace {
// Log checks match on this target as well as on the text, so the same message logged elsewhere
// does not count.
constexpr std::string_view TARGET = "zerun_server::tools::analyser::cursor";
constexpr std::string_view INVALID = "MySQL log cursor file is invalid and will be reset";
} // namespace

TEST(MysqlCursor, ParsesTwoUnsignedNumbersOrWarnsAndResets)
{
    // An empty expected value also means that the warning must appear. The rows fix the limits:
    // 18446744073709551615 is the largest 64-bit number and parses, one more is rejected instead
    // of wrapping round, and a third number is ignored.
    struct Case {
        std::string text;
        std::optional<MysqlLogCursor> expected;
    } cases[] = {
        {"12 34\n", MysqlLogCursor{12, 34}},
        {"12 34 56", MysqlLogCursor{12, 34}},
        {"+12 34", MysqlLogCursor{12, 34}},
        {" \t12\r\n34\n\n", MysqlLogCursor{12, 34}},
        {"12\u00a034", MysqlLogCursor{12, 34}},
        {"18446744073709551615 0", MysqlLogCursor{18446744073709551615ull, 0}},
        {"18446744073709551616 0", std::nullopt},
        {"12", std::nullopt},
        {"12 -34", std::nullopt},
        {"", std::nullopt},
        {"+ 1", std::nullopt},
        {"1 ++2", std::nullopt},
        {"12 3x", std::nullopt},
        {"0x1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps a warning from an earlier row from satisfying this one.
        zerun_test::LogCapture logs;
        EXPECT_EQ(parse_mysql_cursor(c.text), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(logs->contains(Level::warn, TARGET, INVALID), !c.expected) << '"' << c.text << '"';
    }
}

TEST(MysqlCursor, ResumesOnlyInTheSameFileWithinItsSize)
{
    // The stat is filled by hand, with only the inode and size set, so no real log is needed.
    struct stat log {};
    log.st_ino = 77;
    log.st_size = 1000;
    // The size itself is a valid offset: 1000 of 1000 resumes at the end, while 1001 lies past it
    // and gives 0.
    struct Case {
        std::string name;
        std::optional<MysqlLogCursor> cursor;
        std::uint64_t expected;
        bool reset_record;
    } cases[] = {
        {"none", std::nullopt, 0, false},
        {"inside", MysqlLogCursor{77, 400}, 400, false},
        {"at_end", MysqlLogCursor{77, 1000}, 1000, false},
        {"truncated", MysqlLogCursor{77, 1001}, 0, true},
        {"rotated", MysqlLogCursor{78, 400}, 0, true},
    };
    for (const auto& c : cases) {
        zerun_test::LogCapture logs;
        EXPECT_EQ(cursor_resume_offset(c.cursor, log), c.expected) << c.name;
        EXPECT_EQ(logs->contains(Level::info, TARGET, "MySQL log cursor reset due to rotation or truncation"),
                  c.reset_record)
            << c.name;
        // Counting the records also shows that a missing cursor starts at 0 silently, not as a
        // reset.
        EXPECT_EQ(logs->records().size(), c.reset_record ? 1u : 0u) << c.name;
    }
}

TEST(MysqlCursor, WritesTheWholeFileWithoutFollowingLinks)
{
    files_test::TempDir dir;
    // Nothing here creates sub/log, so the first write has to make the parent directories.
    const std::string cursor = dir / "sub/log/mysql.log.cursor";
    {
        // With no umask in force, the 0600 checked below must come from the writer and not from
        // the process's mask.
        files_test::UmaskScope umask(0);
        write_mysql_cursor_blocking(cursor, 5, 123456);
    }
    EXPECT_EQ(files_test::read_file(cursor), "5 123456\n");
    EXPECT_EQ(files_test::lstat_of(cursor).st_mode & 07777, 0600u);
    // Shorter than the first text, so bytes left over from it would show up in the next read.
    write_mysql_cursor_blocking(cursor, 6, 7);
    EXPECT_EQ(files_test::read_file(cursor), "6 7\n");
    EXPECT_EQ(read_mysql_cursor(cursor), (MysqlLogCursor{6, 7}));
    EXPECT_EQ(read_mysql_cursor(dir / "sub/log/absent"), std::nullopt);

    const std::string target = dir / "elsewhere";
    // Read back after both attempts through the link, to show that the refused write left it
    // alone.
    files_test::write_file(target, "keep");
    const std::string link = dir / "sub/log/link.cursor";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(files_test::outcome([&] { write_mysql_cursor_blocking(link, 1, 2); }),
              "invalid_input|Refusing to write MySQL log cursor to symlink");
    EXPECT_EQ(files_test::outcome([&] { read_mysql_cursor(link); }), "invalid_input|Failed to open file is a symlink");
    EXPECT_EQ(files_test::read_file(target), "keep");

    // Bytes that do not decode raise an error, unlike readable text that does not parse, which
    // only warns and resets.
    files_test::write_file(dir / "sub/log/bad.cursor", "1 \xff");
    EXPECT_EQ(files_test::outcome([&] { read_mysql_cursor(dir / "sub/log/bad.cursor"); }),
              "invalid_data|stream did not contain valid UTF-8");
}
