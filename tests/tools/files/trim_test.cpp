/*
 * Runs the trim on real files and then compares content, inode, mode, times and log records. The
 * Trim fixture provides a scratch directory and a log capture, and its tests move from plain
 * rewrites and refusals to files that are locked, replaced or appended to while a trim is under
 * way. Those concurrent cases are steered by flock, inotify and atomics. The last test needs no
 * file: it feeds LineScanner directly, cutting the same data at many different places.
 */
#include "tools/files/trim.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "files_support.hpp"
#include "support/capture.hpp"

namespace files = zerun_server::tools::files;
namespace trim = zerun_server::tools::files::trim;
using zerun_server::Error;
using zerun_server::ErrorKind;
using zerun_server::log::Level;
using namespace files_test;

namespace {

constexpr std::string_view TARGET = "zerun_server::tools::files::trim";

// Both ends are included: numbered(1, 3) is "1\n2\n3\n". Expected tails are built the same way, so
// numbered(991, 1000) is what remains of 1000 lines cut to 10.
std::string numbered(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; ++i)
        s += std::to_string(i) + "\n";
    return s;
}

class Trim : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& content, mode_t mode = 0644)
    {
        std::string p = tmp / name;
        write_file(p, content, mode);
        return p;
    }
    TempDir tmp;
    // Records pile up over a whole test, so a test that counts them counts those of all its trims
    // so far.
    zerun_test::LogCapture logs;
};

TEST_F(Trim, KeepsTheLastLinesWithLineFeedEndings)
{
    // A line ends at LF and loses one CR directly before it; a last line without LF is given one.
    // In lone_cr_kept the three lines are "a", "b\rc" and "d\r": the CR inside the second stays,
    // and so does the one at the end, as no LF follows it. In double_cr only the second CR is
    // dropped.
    struct Case {
        std::string name;
        std::string content;
        std::uint64_t keep;
        std::string expected;
        std::uint64_t total;
    } cases[] = {
        {"five", numbered(1, 5), 3, "3\n4\n5\n", 5},
        {"crlf", "a\r\nb\r\nc", 2, "b\nc\n", 3},
        {"lone_cr_kept", "a\nb\rc\r\nd\r", 2, "b\rc\nd\r\n", 3},
        {"double_cr", "x\ny\r\r\n", 1, "y\r\n", 2},
        {"empty_lines", "\n\n\n\nlast\n", 2, "\nlast\n", 5},
        {"one_kept", numbered(1, 10), 1, "10\n", 10},
    };
    for (const auto& c : cases) {
        std::string p = file(c.name, c.content);
        trim::trim_file_blocking(p, c.keep);
        EXPECT_EQ(read_file(p), c.expected) << c.name;
        EXPECT_TRUE(logs->contains(Level::info, TARGET,
                                   fmt::format("{} was shortened from {} lines to {} lines", p, c.total, c.keep)))
            << c.name;
        EXPECT_FALSE(exists(p + ".lock")) << c.name;
    }
}

TEST_F(Trim, KeepsInodeOwnerGroupAndMode)
{
    std::string p = file("app.log", numbered(1, 1000), 0620);
    // Giving a file to another user takes privileges, so the test stops here without them.
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    struct stat before = lstat_of(p);
    trim::trim_file_blocking(p, 10);
    struct stat after = lstat_of(p);
    EXPECT_EQ(read_file(p), numbered(991, 1000));
    // The same inode means the file was rewritten in place and not replaced, so a program that has
    // it open goes on writing to the file found under this name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, NOBODY);
    EXPECT_EQ(after.st_gid, NOBODY);
    EXPECT_EQ(after.st_mode & 07777, 0620u);
    EXPECT_EQ(after.st_size, static_cast<off_t>(numbered(991, 1000).size()));
}

TEST_F(Trim, ShortFilesAreLeftUntouched)
{
    // "exact" has three lines and keeps three, so even its CR LF endings stay: they are converted
    // only when the file is rewritten.
    for (auto [name, content, keep] : {std::tuple<std::string, std::string, std::uint64_t>{"exact", "a\r\nb\r\nc", 3},
                                       {"fewer", "a\n", 5},
                                       {"empty", "", 1}}) {
        std::string p = file(name, content);
        // Any write would move the modification time to the present, so even rewriting identical
        // bytes would be noticed.
        struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), old_times, 0);
        trim::trim_file_blocking(p, keep);
        EXPECT_EQ(read_file(p), content) << name;
        EXPECT_EQ(lstat_of(p).st_mtim.tv_sec, 1000) << name << " was written";
        EXPECT_TRUE(logs->contains(Level::info, TARGET, fmt::format("{} is already shorter than {} lines", p, keep)));
    }
    // Read permission is enough for a file that needs no trim.
    std::string ro = file("readonly", "a\nb\n", 0444);
    // Between this call and the next only the directory's mode changes, so the refusal here comes
    // from the directory and not from the file.
    EXPECT_EQ(in_child([&] { trim::trim_file_blocking(ro, 5); }, true), "permission_denied|Failed to open file");
    ::chmod(tmp.path().c_str(), 0777);
    EXPECT_EQ(in_child([&] { trim::trim_file_blocking(ro, 5); }, true), "ok");
    // Cutting two lines to one means writing, which mode 0444 does not grant, and the file has to
    // survive the failed attempt whole.
    EXPECT_EQ(in_child([&] { trim::trim_file_blocking(ro, 1); }, true), "permission_denied|Failed to open file");
    EXPECT_EQ(read_file(ro), "a\nb\n");
}

TEST_F(Trim, ZeroEmptiesTheFileWithoutReadingIt)
{
    std::string p = file("zero", numbered(1, 3), 0200);
    struct stat before = lstat_of(p);
    trim::trim_file_blocking(p, 0);
    EXPECT_EQ(lstat_of(p).st_size, 0);
    EXPECT_EQ(lstat_of(p).st_ino, before.st_ino);
    // A file that is already empty is handled the same way and logged again, which makes the
    // second of the two records.
    trim::trim_file_blocking(p, 0);
    EXPECT_EQ(logs->records().size(), 2u);
    EXPECT_TRUE(logs->contains(Level::info, TARGET, fmt::format("{} was shortened to 0 lines", p)));
    EXPECT_EQ(outcome([&] { trim::trim_file_blocking(tmp / "missing", 0); }), "not_found|Failed to open file");
    // Emptying must not create the file it was asked to empty, nor leave a lock file behind.
    EXPECT_FALSE(exists(tmp / "missing"));
    EXPECT_FALSE(exists(tmp / "missing.lock"));
}

TEST_F(Trim, NonUtf8IsReportedByLineAndByteAndCopiedUnchanged)
{
    std::string p = file("bin", "ok\nabc\xff" "def\r\nthird\n");
    trim::trim_file_blocking(p, 2);
    EXPECT_EQ(read_file(p), "abc\xff" "def\nthird\n");
    EXPECT_TRUE(logs->contains(
        Level::info, TARGET,
        fmt::format("{} contains non UTF-8 data at line 2 byte 4. Trimming continues in binary mode", p)));
    // Only the first position is reported; the file was then trimmed as usual.
    EXPECT_EQ(logs->records().size(), 2u);
}

TEST_F(Trim, ChecksComeBeforeAnythingIsTouched)
{
    std::string p = file("app.log", numbered(1, 5));
    // The second row breaks two rules at once and expects the message about the count, which fixes
    // the order: count first, then path.
    struct Case {
        std::string path;
        std::uint64_t keep;
        std::string expected;
    } cases[] = {
        {p, 100001, "invalid_input|Requested line count exceeds the maximum of 100000"},
        {"relative/x", 100001, "invalid_input|Requested line count exceeds the maximum of 100000"},
        {"var/log/x", 3, "invalid_input|trim path must be absolute"},
        {"/var/log/../etc/shadow", 3, "invalid_input|trim path must not contain traversal components"},
        {tmp / "nodir/app.log", 3, "not_found|Failed to open directory"},
        {tmp / "missing.log", 3, "not_found|Failed to open file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { trim::trim_file_blocking(c.path, c.keep); }), c.expected) << c.path;
    EXPECT_FALSE(exists(tmp / "missing.log.lock"));
    // The limit itself is still accepted; only a larger count is refused.
    EXPECT_EQ(outcome([&] { trim::trim_file_blocking(p, trim::TRIM_MAX_LINES); }), "ok");
    EXPECT_EQ(read_file(p), numbered(1, 5));
    // A "." component passes, unlike "..", and the check on its own needs no existing file.
    EXPECT_EQ(outcome([] { trim::validate_trim_path("/var/./log/x"); }), "ok");
}

TEST_F(Trim, OnlyRegularFilesAreTrimmed)
{
    std::string target = file("target", numbered(1, 5));
    ::symlink(target.c_str(), (tmp / "link").c_str());
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(tmp / "dir");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = tmp / "sock";
    // At most one byte less than the array is copied, and addr starts zeroed, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    // Binding is what creates the socket's node in the directory.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A copy of /dev/null's node: opening it is harmless, writing at its start would not be.
    bool have_device = ::mknod((tmp / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;

    const std::string not_regular = "invalid_input|trim path is not a regular file";
    // Zero and non-zero counts do not fail alike in every case, as the directory shows, so each
    // kind of file is tried with both.
    for (std::uint64_t keep : {0ull, 2ull}) {
        EXPECT_EQ(outcome([&] { trim::trim_file_blocking(tmp / "link", keep); }),
                  "invalid_input|Failed to open file is a symlink");
        // Would block forever in a plain open (no writer), with the lock held.
        EXPECT_EQ(outcome([&] { trim::trim_file_blocking(tmp / "fifo", keep); }), not_regular) << keep;
        EXPECT_EQ(outcome([&] { trim::trim_file_blocking(tmp / "sock", keep); }), not_regular) << keep;
        // With 0 the file is opened for writing, which the kernel refuses for a directory with
        // EISDIR. With 2 the directory gets as far as the file type check.
        EXPECT_EQ(outcome([&] { trim::trim_file_blocking(tmp / "dir", keep); }),
                  keep == 0 ? "other|Failed to open file: EISDIR: Is a directory" : not_regular);
        // Creating a device node takes privileges, so this case is left out where mknod failed.
        if (have_device) {
            EXPECT_EQ(outcome([&] { trim::trim_file_blocking(tmp / "null", keep); }), not_regular) << keep;
        }
    }
    ::close(sock);
    EXPECT_EQ(read_file(target), numbered(1, 5));
    EXPECT_FALSE(exists(tmp / "fifo.lock"));
}

TEST_F(Trim, TwoTrimsOfOneFileAreSerialisedByTheLock)
{
    std::string p = file("shared.log", numbered(1, 100));
    // Another process holds the file's lock: the trim waits, then works on what it finds.
    int fd = ::open((p + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock belongs to this open file description, so it holds back the trim's own open of the
    // lock file even inside one process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::thread first([&] { trim::trim_file_blocking(p, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(read_file(p), numbered(1, 100)) << "trimmed while the lock was held";
    // The content changes while the trim is waiting. A trim that had read the file before getting
    // the lock would leave 91 to 100 instead of 41 to 50. The lock file is unlinked before the
    // close frees the lock, so the waiter may be granted a file that no longer has a name.
    write_file(p, numbered(1, 50));
    ::unlink((p + ".lock").c_str());
    ::close(fd);
    first.join();
    EXPECT_EQ(read_file(p), numbered(41, 50));

    // A bounded wait gives up when the lock stays taken.
    fd = ::open((p + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock file is a new one, as the first was unlinked above, and it stays locked until the
    // trim has given up.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(outcome([&] { trim::trim_file_blocking(p, 1, std::chrono::milliseconds(100)); }),
              "other|Timed out waiting for lock " + p + ".lock");
    ::close(fd);
    EXPECT_EQ(read_file(p), numbered(41, 50));
}

TEST_F(Trim, AsyncFormRunsOnTheBlockingPool)
{
    namespace rt = zerun_server::runtime;
    std::string p = file("async.log", numbered(1, 20));
    rt::block_on(trim::trim_file(p, 5));
    EXPECT_EQ(read_file(p), numbered(16, 20));
    // An error raised while the trim runs has to reach the caller of block_on with its kind
    // intact.
    try {
        rt::block_on(trim::trim_file(tmp / "nope.log", 5));
        FAIL() << "trimmed a missing file";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::not_found);
    }
}

TEST_F(Trim, LargeFileWithLongLinesKeepsOnlyTheTail)
{
    // Lines longer than the read buffer, a CR LF pair split across buffers, and no final LF.
    std::string content;
    // Line i has 100000 + i bytes of a single letter, so both length and letter tell which line
    // was kept.
    for (int i = 0; i < 50; ++i)
        content += std::string(100000 + i, static_cast<char>('a' + i % 26)) + "\r\n";
    content += "tail";
    std::string p = file("long.log", content);
    trim::trim_file_blocking(p, 3);
    // Of the 51 lines the last three remain: number 48 is 'w' (48 % 26 = 22), number 49 is 'x',
    // and the unended "tail" gains its line feed.
    std::string expected = std::string(100048, 'w') + "\n" + std::string(100049, 'x') + "\n" + "tail\n";
    EXPECT_EQ(read_file(p), expected);
}

namespace {

// Lines "old NNNNNN xxx..." of about 100 bytes each.
std::string old_lines(int count)
{
    std::string s;
    // For numbers of up to six digits a line is exactly 4 + 6 + 1 + 88 characters and a line feed,
    // 100 bytes. The tests below rely on this when they halve the content or expect 99 characters.
    s.reserve(static_cast<std::size_t>(count) * 100);
    for (int i = 0; i < count; ++i)
        s += fmt::format("old {:06} {}\n", i, std::string(88, 'x'));
    return s;
}

// Appends each text with one write, as a program that logs into the file does.
void append(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

} // namespace

TEST_F(Trim, LinesAppendedWhileTheTrimRunsAreKept)
{
    // The trim runs on live logs: lines a program writes while the kept lines are moved must
    // still be there afterwards. They are written as soon as the trim starts writing into the
    // file, while a few megabytes of kept lines are still being moved.
    const std::string content = old_lines(200000);
    std::string p = file("live.log", content);
    int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The watch is set after the file was filled and before the trim starts, so the first event it
    // reports is the trim's own write.
    ASSERT_GE(::inotify_add_watch(in, p.c_str(), IN_MODIFY), 0);
    // Opened before the trim, so the new lines reach the file only if its inode survives. O_APPEND
    // puts each write at whatever the end is at that moment.
    int writer = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::thread program([&] {
        pollfd pfd{in, POLLIN, 0};
        // Without an event the thread gives up after 30 seconds and the join below returns; the
        // missing lines then fail the comparison.
        if (::poll(&pfd, 1, 30000) != 1)
            return;
        for (int i = 1; i <= 3; ++i)
            append(writer, fmt::format("new {}\n", i));
    });
    trim::trim_file_blocking(p, 100000);
    program.join();
    ::close(in);
    ::close(writer);
    const std::string got = read_file(p);
    // 200000 lines of 100 bytes make 20000000 bytes, so the middle falls on a line boundary and
    // the second half is exactly the 100000 lines to keep.
    const std::string want = content.substr(content.size() / 2) + "new 1\nnew 2\nnew 3\n";
    // Compared whole, reported by their ends (a diff of megabytes would not help anyone).
    EXPECT_TRUE(got == want) << got.size() << " bytes instead of " << want.size() << ", ending in: "
                             << got.substr(got.size() > 120 ? got.size() - 120 : 0);
    // Counted are the lines the file held when the trim began.
    EXPECT_TRUE(logs->contains(Level::info, TARGET, fmt::format("{} was shortened from 200000 lines to 100000 lines", p)));
}

TEST_F(Trim, AWriterThatNeverStopsLeavesWholeLinesAndAnEnd)
{
    // Appending all the time, faster than anything is read: the trim ends, and whatever it
    // keeps of the appended lines is whole lines in their order.
    std::string p = file("busy.log", old_lines(50000));
    int writer = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread program([&] {
        const std::string pad(300, 'n');
        while (!stop) {
            // The number is taken before the increment, so the lines run from 0 to written - 1.
            append(writer, fmt::format("new {:08} {}\n", written.load(), pad));
            ++written;
        }
    });
    // std::launch::async gives the trim its own thread. A deferred task would never become ready
    // in wait_for.
    auto trimming = std::async(std::launch::async, [&] { trim::trim_file_blocking(p, 1000); });
    const bool ended = trimming.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The writer is stopped and joined before the first assertion that can return from the test,
    // because destroying a joinable std::thread terminates the program.
    stop = true;
    program.join();
    ::close(writer);
    ASSERT_TRUE(ended) << "the trim did not end while the file kept growing";
    // Rethrows whatever the trim threw, which would otherwise be lost with the future.
    trimming.get();
    const std::string text = read_file(p);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // -1 means no new line has been seen yet, which the check on old lines uses as well.
    int last_new = -1;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // Text behind the last line feed would be a torn line.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("old ", 0) == 0) {
            // 100 bytes less the line feed. A line cut short or run together with its neighbour
            // would differ in length.
            EXPECT_EQ(line.size(), 99u) << line;
            EXPECT_EQ(last_new, -1) << "an old line after a new one";
            continue;
        }
        ASSERT_EQ(line.size(), 4u + 8 + 1 + 300) << line.substr(0, 40);
        const int n = std::stoi(line.substr(4, 8));
        // Gaps are allowed, as the trim may drop appended lines, but a repeated or misplaced one
        // is not.
        EXPECT_GT(n, last_new);
        last_new = n;
    }
    // The lines written after the trim returned are all there.
    EXPECT_EQ(last_new, written - 1);
}

// The splitter against a direct reading of the rules, at every chunk size from 1 byte.
TEST_F(Trim, TrackingFollowsAFileOffsetThroughTheRewrite)
{
    // mark_after counts the bytes now in the file that came from before the mark; a CR LF pair
    // becomes one line feed, which stands for the line feed's own place.
    struct Case {
        std::string name;
        std::string content;
        std::uint64_t keep;
        // A byte offset into the file as it was before the trim.
        std::uint64_t mark;
        bool rewritten;
        // A mark in the dropped head becomes 0, and one past the old end becomes empty. In
        // crlf_before_mark the kept part starts at byte 6 and the mark is 9, so "3\r\n" lies
        // before it and shrinks to two bytes. In unended_last_line the mark stands at the end, so
        // the added line feed counts too: 3 bytes become 4.
        std::optional<std::uint64_t> mark_after;
        std::string expected;
    } cases[] = {
        {"short_file_unchanged", "a\nb\n", 5, 2, false, 2, "a\nb\n"},
        {"short_file_at_end", "a\nb\n", 5, 4, false, 4, "a\nb\n"},
        {"short_file_below_mark", "a\nb\n", 5, 9, false, std::nullopt, "a\nb\n"},
        {"mark_in_kept_tail", "1\n2\n3\n4\n", 2, 6, true, 2, "3\n4\n"},
        {"mark_at_kept_start", "1\n2\n3\n4\n", 2, 4, true, 0, "3\n4\n"},
        {"mark_in_dropped_head", "1\n2\n3\n4\n", 2, 1, true, 0, "3\n4\n"},
        {"mark_at_end", "1\n2\n3\n4\n", 2, 8, true, 4, "3\n4\n"},
        {"mark_past_end", "1\n2\n3\n4\n", 2, 9, true, std::nullopt, "3\n4\n"},
        {"crlf_before_mark", "1\r\n2\r\n3\r\n4\r\n", 2, 9, true, 2, "3\n4\n"},
        {"mark_between_cr_and_lf", "1\n2\n3\r\n4\n", 2, 6, true, 1, "3\n4\n"},
        {"lone_cr_before_mark", "1\n2\n3\rx\n4\n", 2, 6, true, 2, "3\rx\n4\n"},
        {"cr_at_end_before_mark", "1\n2\n3\n4\r", 2, 8, true, 5, "3\n4\r\n"},
        {"cr_before_mark_at_the_end", "1\n2\n3\n4\rx", 2, 8, true, 4, "3\n4\rx\n"},
        {"unended_last_line", "1\n2\n3\n4", 2, 7, true, 4, "3\n4\n"},
        {"zero_lines", "1\n2\n", 0, 2, true, 0, ""},
    };
    for (const auto& c : cases) {
        std::string p = file(c.name, c.content);
        // Taken before the trim: the report has to name this same inode and device after the
        // rewrite.
        struct stat st = lstat_of(p);
        trim::TrimReport r = trim::trim_file_tracking(p, c.keep, c.mark);
        EXPECT_EQ(read_file(p), c.expected) << c.name;
        EXPECT_EQ(r.rewritten, c.rewritten) << c.name;
        EXPECT_EQ(r.mark_after, c.mark_after) << c.name;
        EXPECT_EQ(r.size, c.expected.size()) << c.name;
        EXPECT_EQ(r.inode, st.st_ino) << c.name;
        EXPECT_EQ(r.device, st.st_dev) << c.name;
    }
}

TEST(LineScanner, AgreesAtEveryChunkSize)
{
    struct Case {
        std::string data;
        std::uint64_t keep;
        std::uint64_t total;
        // Byte offset at which the last keep lines begin. For "a\nb\nc" with one line kept it is
        // 4, the place of "c"; with more lines allowed than exist it is 0.
        std::uint64_t kept_start;
        // Line and byte of the first bad sequence, both from 1 and pointing at its first byte. In
        // "abc\xf0\x9f\x98" that is byte 4, although only the end of the data shows that the
        // sequence is incomplete.
        std::optional<trim::NonUtf8Position> bad;
    } cases[] = {
        {"", 1, 0, 0, {}},
        {"a", 1, 1, 0, {}},
        {"a\nb\nc", 1, 3, 4, {}},
        {"a\nb\nc\n", 2, 3, 2, {}},
        {"\xc3\xa9\n\xe2\x82\xac\n\xf0\x9f\x98\x80", 1, 3, 7, {}},
        {"ok\nab\xff", 5, 2, 0, trim::NonUtf8Position{2, 3}},
        {"x\nab\xe2\x82\n", 5, 2, 0, trim::NonUtf8Position{2, 3}},  // sequence cut by the LF
        {"x\nab\xe2\x82\r\n", 5, 2, 0, trim::NonUtf8Position{2, 3}},
        {"x\n\xe0\x80\x80", 5, 2, 0, trim::NonUtf8Position{2, 1}},  // overlong
        {"x\n\xed\xa0\x80", 5, 2, 0, trim::NonUtf8Position{2, 1}},  // surrogate
        {"\xf4\x90\x80\x80", 5, 1, 0, trim::NonUtf8Position{1, 1}}, // above U+10FFFF
        {"abc\xf0\x9f\x98", 5, 1, 0, trim::NonUtf8Position{1, 4}},  // cut at the end
        {"\x80\n\xff", 5, 2, 0, trim::NonUtf8Position{1, 1}},
    };
    for (const auto& c : cases) {
        // Chunks of one byte split every CR LF pair and every multi-byte character, and the
        // largest size passes the data in a single call. The + 1 also gives the empty string one
        // pass.
        for (std::size_t chunk = 1; chunk <= c.data.size() + 1; ++chunk) {
            trim::LineScanner s(c.keep);
            for (std::size_t at = 0; at < c.data.size(); at += chunk)
                s.feed(std::string_view(c.data).substr(at, chunk));
            // Has to follow the last chunk: only then is it known that a last line has no line
            // feed or that a character was cut off.
            s.finish();
            EXPECT_EQ(s.total(), c.total) << testing::PrintToString(c.data) << " chunk " << chunk;
            // Lets kept_start look at earlier bytes again by offset. substr shortens a range that
            // reaches past the end.
            auto read_at = [&](std::uint64_t offset, std::size_t length) {
                return std::string_view(c.data).substr(offset, length);
            };
            EXPECT_EQ(s.kept_start(read_at), c.kept_start) << testing::PrintToString(c.data) << " chunk " << chunk;
            EXPECT_EQ(s.first_non_utf8(), c.bad) << testing::PrintToString(c.data) << " chunk " << chunk;
        }
    }
}

} // namespace
