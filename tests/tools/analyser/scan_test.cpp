// The MySQL access-log scan on paths of a test directory: what it records, where its cursor
// points afterwards (also when MySQL writes or the log is rotated while the scan waits for the
// trim), files that others own, bytes that are not UTF-8, a huge line, and scans that run at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <memory>
#include <thread>
#include <utility>

#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "tools/analyser/mod.hpp"
#include "tools/files/files_support.hpp"
#include "tools/files/lock.hpp"

using namespace zerun_server::tools::analyser;
using zerun_server::Error;
using zerun_server::log::Level;
using files_test::exists;
using files_test::lstat_of;
using files_test::read_file;
using files_test::write_file;

namespace {

constexpr std::string_view TARGET = "zerun_server::tools::analyser";
constexpr std::string_view DETECTED = "Unauthorised access detected";
constexpr uid_t STRANGER = 12345;

std::string lines(int from, int to, const std::string& prefix = "Query SELECT ")
{
    std::string s;
    for (int i = from; i <= to; ++i)
        s += prefix + std::to_string(i) + "\n";
    return s;
}

void append(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

std::string cursor_text(const std::string& log, std::uint64_t offset)
{
    return std::to_string(lstat_of(log).st_ino) + " " + std::to_string(offset) + "\n";
}

// The last `keep` lines of a text whose lines all end with a line feed.
std::string tail_lines(const std::string& text, std::size_t keep)
{
    std::size_t pos = text.size();
    for (std::size_t n = 0; n <= keep && pos > 0; ++n) {
        std::size_t nl = text.rfind('\n', pos - 1);
        if (n == keep)
            return text.substr(nl == std::string::npos ? 0 : nl + 1);
        if (nl == std::string::npos)
            return text;
        pos = nl;
    }
    return text;
}

// Runs an action inside the scan, between its read and its trim: when the scan reports what it
// found (which it does after the read, before the trim). Installed in place of the capture.
class BetweenReadAndTrim final : public zerun_server::log::Sink {
public:
    explicit BetweenReadAndTrim(std::function<void()> action) : action_(std::move(action)) {}
    bool enabled(Level, std::string_view) const override { return true; }
    void write(Level, std::string_view, std::string_view message) override
    {
        if (message == DETECTED && action_)
            std::exchange(action_, nullptr)();
    }
    bool ran() const { return !action_; }

private:
    std::function<void()> action_;
};

class Scan : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir((dir / "mysql").c_str(), 0755), 0); }

    // "ok", or the error's chain joined with " | ".
    // Scans once with action run between the read and the trim.
    std::string scan_with(std::function<void()> action)
    {
        auto hook = std::make_shared<BetweenReadAndTrim>(std::move(action));
        zerun_server::log::set_sink(hook, Level::trace);
        std::string result = scan();
        zerun_server::log::clear_sink();
        EXPECT_TRUE(hook->ran());
        return result;
    }

    std::string scan()
    {
        try {
            analyse_mysql_log_blocking(log, record, cursor);
            return "ok";
        } catch (const Error& e) {
            std::string out;
            for (const auto& m : e.chain())
                out += (out.empty() ? "" : " | ") + m;
            return out;
        }
    }
    int count(Level level, std::string_view message) const
    {
        int n = 0;
        for (const auto& r : logs->records())
            n += r.level == level && r.target == TARGET && r.message == message;
        return n;
    }
    std::string refusal(const std::string& path) const
    {
        return "Refusing " + path + ": owned by uid " + std::to_string(STRANGER) + " instead of " +
               std::to_string(::geteuid());
    }

    files_test::TempDir dir;
    std::string log = dir / "mysql/mysql.log";
    std::string record = dir / "zerun/log/mysql.log";
    std::string cursor = dir / "zerun/log/mysql.log.cursor";
    zerun_test::LogCapture logs;
};

} // namespace

TEST_F(Scan, NoLogTouchesNothing)
{
    EXPECT_EQ(scan(), "ok");
    EXPECT_FALSE(exists(dir / "zerun"));
    EXPECT_TRUE(logs->records().empty());
}

TEST_F(Scan, LogThatIsASymlinkFails)
{
    write_file(dir / "mysql/real.log", "Access denied\n");
    ASSERT_EQ(::symlink((dir / "mysql/real.log").c_str(), log.c_str()), 0);
    EXPECT_EQ(scan(), "MySQL log file is a symlink");
    EXPECT_FALSE(exists(cursor));
}

TEST_F(Scan, FirstRunWithoutMatchesOnlyStoresTheCursor)
{
    write_file(log, lines(1, 10) + "access denied in lower case\n");
    EXPECT_EQ(scan(), "ok");
    EXPECT_FALSE(exists(record));
    EXPECT_EQ(read_file(cursor), cursor_text(log, read_file(log).size()));
    EXPECT_EQ(lstat_of(cursor).st_mode & 07777, 0600u);
    EXPECT_FALSE(exists(cursor + ".lock"));
    EXPECT_EQ(count(Level::warn, DETECTED), 0);
}

TEST_F(Scan, RecordsNewMatchesTrimsAndResumesFromTheCursor)
{
    // 2500 lines, three matches among the last 500 (one with CR LF and blanks, one without a
    // line feed at the very end).
    std::string content = lines(1, 2100) + "1 Connect\tAccess denied for user 'a'@'h' (using password: YES)  \r\n" +
                          lines(2102, 2300) + "2 Connect\tAccess denied for user 'b'@'h'\n" + lines(2302, 2499) +
                          "3 Connect\tAccess denied for user 'c'@'h'";
    write_file(log, content);
    const ino_t inode = lstat_of(log).st_ino;
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(read_file(record), "1 Connect\tAccess denied for user 'a'@'h' (using password: YES)\n"
                                 "2 Connect\tAccess denied for user 'b'@'h'\n"
                                 "3 Connect\tAccess denied for user 'c'@'h'\n");
    EXPECT_EQ(lstat_of(record).st_mode & 07777, 0600u);
    EXPECT_EQ(count(Level::warn, DETECTED), 1);
    // The log keeps its last 2000 lines in place; the cursor stands at its end.
    std::string kept = read_file(log);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2000);
    EXPECT_TRUE(kept.starts_with("Query SELECT 501\n"));
    EXPECT_EQ(lstat_of(log).st_ino, inode);
    EXPECT_EQ(read_file(cursor), cursor_text(log, kept.size()));

    // The next run reads only what was written since.
    append(log, "4 Connect\tAccess denied for user 'd'@'h'\n" + lines(1, 3));
    logs->clear();
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(read_file(record), "1 Connect\tAccess denied for user 'a'@'h' (using password: YES)\n"
                                 "2 Connect\tAccess denied for user 'b'@'h'\n"
                                 "3 Connect\tAccess denied for user 'c'@'h'\n"
                                 "4 Connect\tAccess denied for user 'd'@'h'\n");
    EXPECT_EQ(count(Level::warn, DETECTED), 1);
    EXPECT_EQ(read_file(cursor), cursor_text(log, read_file(log).size()));

    // Nothing new: nothing recorded, no warning.
    logs->clear();
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(count(Level::warn, DETECTED), 0);
}

TEST_F(Scan, RotatedOrTruncatedLogIsReadFromItsStart)
{
    write_file(log, "Access denied 1\n");
    ASSERT_EQ(scan(), "ok");
    // A new file at the path (a cursor naming another inode).
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    write_file(log, "Access denied 2\n" + lines(1, 5));
    EXPECT_EQ(scan(), "ok");
    // The same file cut below the cursor's offset.
    write_file(log, "Access denied 3\n");
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(read_file(record), "Access denied 1\nAccess denied 2\nAccess denied 3\n");
    EXPECT_TRUE(logs->contains(Level::info, "zerun_server::tools::analyser::cursor",
                               "MySQL log cursor reset due to rotation or truncation"));
    EXPECT_EQ(read_file(cursor), cursor_text(log, 16));
}

TEST_F(Scan, InvalidUtf8IsReplacedAndDoesNotStopTheScan)
{
    // A bad byte in a line that does not match is not looked at; one in a matching line is
    // replaced, with one warning naming the first one's offset in the log.
    std::string first = "Query \xff\xfe binary\n";
    std::string second = "Connect Access denied for user '\xe9t\xe9'\n";
    std::string third = "Connect Access denied \xc3\n";
    write_file(log, lines(1, 2) + first + second + third);
    const std::size_t bad = lines(1, 2).size() + first.size() + 32;
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(read_file(record), "Connect Access denied for user '\uFFFDt\uFFFD'\nConnect Access denied \uFFFD\n");
    EXPECT_EQ(count(Level::warn, "Replaced invalid UTF-8 in " + log + " at byte " + std::to_string(bad)), 1);
    EXPECT_EQ(count(Level::warn, DETECTED), 1);
    EXPECT_EQ(read_file(cursor), cursor_text(log, read_file(log).size()));
    // The cursor moved past them: the next run records nothing again.
    logs->clear();
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(count(Level::warn, DETECTED), 0);
}

TEST_F(Scan, HugeLineWithoutLineFeedKeepsMemoryBounded)
{
    // 256 MiB of one line (a sparse file), after a matching line.
    const std::string head = "Connect Access denied for user 'x'\n";
    write_file(log, head);
    const off_t size = static_cast<off_t>(head.size()) + (256 << 20);
    ASSERT_EQ(::truncate(log.c_str(), size), 0);
    {
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak resident size starts anew
    }
    auto resident = [](const char* key) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(key, 0) == 0)
                return std::stol(line.substr(std::strlen(key))) / 1024;
        return -1L;
    };
    const long before = resident("VmRSS:");
    EXPECT_EQ(scan(), "ok");
    const long peak = resident("VmHWM:");
    EXPECT_LT(peak - before, 64) << "peak resident MiB grew from " << before << " to " << peak;
    EXPECT_EQ(read_file(record), "Connect Access denied for user 'x'\n");
    EXPECT_EQ(read_file(cursor), cursor_text(log, static_cast<std::uint64_t>(size)));
}

TEST_F(Scan, MatchingLineLongerThanWhatIsHeldIsReadBack)
{
    // Over the hold limit, with a bad byte and trailing white space across read-buffer borders.
    std::string line = "Connect Access denied " + std::string(3 << 20, 'y') + "\xff" + std::string(3, 'z') +
                       std::string(70000, ' ') + "\u3000\r\n";
    write_file(log, lines(1, 3) + line + "Connect Access denied short\n");
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(read_file(record), "Connect Access denied " + std::string(3 << 20, 'y') + "\uFFFDzzz\n" +
                                     "Connect Access denied short\n");
    EXPECT_EQ(count(Level::warn, "Replaced invalid UTF-8 in " + log + " at byte " +
                                     std::to_string(lines(1, 3).size() + 22 + (3 << 20))),
              1);
}

TEST_F(Scan, LinesWrittenBetweenTheReadAndTheTrimAreScannedNextTime)
{
    write_file(log, lines(1, 2499) + "Access denied first\n");
    std::string added = lines(1, 5, "late ") + "Access denied late\n";
    ASSERT_EQ(scan_with([&] { append(log, added); }), "ok");
    std::string kept = read_file(log);
    ASSERT_TRUE(kept.ends_with(added));
    // The cursor points at the first byte that the scan did not read.
    EXPECT_EQ(read_file(cursor), cursor_text(log, kept.size() - added.size()));
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(read_file(record), "Access denied first\nAccess denied late\n");
}

TEST_F(Scan, WhenTheTrimKeepsOnlyUnreadLinesTheCursorIsTheStart)
{
    write_file(log, lines(1, 10) + "Access denied first\n");
    std::string added = lines(1, 2500, "late ") + "Access denied late\n";
    ASSERT_EQ(scan_with([&] { append(log, added); }), "ok");
    EXPECT_EQ(read_file(log), tail_lines(added, 2000));
    EXPECT_EQ(read_file(cursor), cursor_text(log, 0));
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(read_file(record), "Access denied first\nAccess denied late\n");
}

TEST_F(Scan, LogRotatedBeforeTheTrimIsReadFromTheStartOfTheNewFile)
{
    write_file(log, lines(1, 2500) + "Access denied old\n");
    const ino_t old_inode = lstat_of(log).st_ino;
    ASSERT_EQ(scan_with([&] {
                  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
                  write_file(log, lines(1, 3) + "Access denied new\n");
              }),
              "ok");
    ASSERT_NE(lstat_of(log).st_ino, old_inode);
    EXPECT_EQ(read_file(cursor), cursor_text(log, 0));
    EXPECT_EQ(scan(), "ok");
    EXPECT_EQ(read_file(record), "Access denied old\nAccess denied new\n");
}

TEST_F(Scan, FailedTrimStillStoresTheCursor)
{
    // A directory where the trim's lock file should be makes the trim fail.
    write_file(log, lines(1, 2500) + "Access denied once\n");
    ASSERT_EQ(::mkdir((log + ".lock").c_str(), 0700), 0);
    std::string result = scan();
    EXPECT_TRUE(result.starts_with("Failed to trim MySQL log file | ")) << result;
    EXPECT_EQ(read_file(cursor), cursor_text(log, read_file(log).size()));
    EXPECT_EQ(scan().substr(0, 29), "Failed to trim MySQL log file");
    EXPECT_EQ(read_file(record), "Access denied once\n");
}

TEST_F(Scan, CursorThatIsASymlinkFailsTheScan)
{
    write_file(log, "Access denied\n");
    ASSERT_EQ(::mkdir((dir / "zerun").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "zerun/log").c_str(), 0755), 0);
    write_file(dir / "elsewhere", "1 0\n");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), cursor.c_str()), 0);
    EXPECT_EQ(scan(), "Failed to open file is a symlink");
    EXPECT_FALSE(exists(record));
    EXPECT_EQ(read_file(dir / "elsewhere"), "1 0\n");
}

TEST_F(Scan, FilesOwnedBySomeoneElseAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    write_file(log, "Access denied\n");
    ASSERT_EQ(::mkdir((dir / "zerun").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir / "zerun/log").c_str(), 0777), 0);

    // A cursor planted to hide lines is neither read nor replaced.
    write_file(cursor, "1 99999\n");
    ASSERT_EQ(::chown(cursor.c_str(), STRANGER, STRANGER), 0);
    EXPECT_EQ(scan(), refusal(cursor));
    EXPECT_EQ(read_file(cursor), "1 99999\n");
    EXPECT_FALSE(exists(record));
    ASSERT_EQ(::unlink(cursor.c_str()), 0);

    // Nor is a FIFO of someone else's waited on.
    ASSERT_EQ(::mkfifo(cursor.c_str(), 0666), 0);
    ASSERT_EQ(::chown(cursor.c_str(), STRANGER, STRANGER), 0);
    {
        auto result = std::async(std::launch::async, [this] { return scan(); });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the scan waits on a FIFO that is not its own";
            ::close(::open(cursor.c_str(), O_WRONLY | O_CLOEXEC)); // let it go on
        }
        EXPECT_EQ(result.get(), refusal(cursor));
    }
    ASSERT_EQ(::unlink(cursor.c_str()), 0);

    // A lock file held by someone else is refused at once instead of waited on.
    const std::string lock = cursor + ".lock";
    write_file(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), STRANGER, STRANGER), 0);
    int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto result = std::async(std::launch::async, [this] { return scan(); });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        ADD_FAILURE() << "the scan waits on a lock file that is not its own";
    ::close(held);
    EXPECT_EQ(result.get(), "Failed to acquire MySQL log lock | " + refusal(lock));
    EXPECT_TRUE(exists(lock));
    ASSERT_EQ(::unlink(lock.c_str()), 0);

    // A record file of someone else's gets nothing appended; the cursor stays as it was.
    write_file(record, "theirs\n");
    ASSERT_EQ(::chown(record.c_str(), STRANGER, STRANGER), 0);
    EXPECT_EQ(scan(), "Failed to append access log | " + refusal(record));
    EXPECT_EQ(read_file(record), "theirs\n");
    EXPECT_FALSE(exists(cursor));
}

TEST_F(Scan, ScansAtOnceNeverRecordALineTwice)
{
    // Each round MySQL writes numbered matches and filler; then three scans start together.
    // Over the rounds the log is trimmed several times.
    std::vector<std::string> expected;
    for (int round = 0; round < 8; ++round) {
        std::string add;
        for (int i = 0; i < 40; ++i) {
            std::string line = "Connect Access denied r" + std::to_string(round) + " n" + std::to_string(i);
            expected.push_back(line);
            add += line + "\n" + lines(1, 10);
        }
        append(log, add);
        std::vector<std::future<std::string>> scans;
        for (int s = 0; s < 3; ++s)
            scans.push_back(std::async(std::launch::async, [this] { return scan(); }));
        for (auto& f : scans)
            ASSERT_EQ(f.get(), "ok");
    }
    std::vector<std::string> got;
    std::string text = read_file(record);
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        got.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(exists(cursor + ".lock"));
}

TEST_F(Scan, AsyncFormRunsTheSameScan)
{
    write_file(log, "Access denied\n");
    zerun_server::runtime::block_on(analyse_mysql_log(log, record, cursor));
    EXPECT_EQ(read_file(record), "Access denied\n");
}
