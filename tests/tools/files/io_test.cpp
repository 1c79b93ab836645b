/*
 * Exercises opening, reading, appending to and atomically replacing files by paths on which links
 * and ".." are refused. Most tests flatten a call into the "kind|message" text of outcome() and
 * then check side effects: modes, bytes at a link's target, names left in a directory, bytes read.
 * Changes to the working directory, the descriptor limit or the user happen in forked children, so
 * they cannot reach later tests. The permission cases need a root test process, since only root
 * can switch to the unprivileged user.
 */
#include "tools/files/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "runtime.hpp"

namespace files = zerun_server::tools::files;
namespace sys = zerun_server::tools::sys;
using zerun_server::Error;
using zerun_server::ErrorKind;
using namespace files_test;

namespace {

// The opened descriptor is dropped at once; only success or the error text counts.
std::string open_outcome(const std::string& path, int flags = O_RDONLY, unsigned mode = 0)
{
    return outcome([&] { files::open_beneath_root(path, flags, mode); });
}

// Builds the same small tree afresh for each test: linkdir leads to real, real/link to
// real/target, and real/dangling to a name that does not exist. The contents "content" and
// "secret" tell a proper read from one that went through a link.
class OpenBeneathRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(tmp / "real/sub");
        write_file(tmp / "real/sub/file", "content");
        write_file(tmp / "real/target", "secret");
        ::symlink((tmp / "real").c_str(), (tmp / "linkdir").c_str());
        ::symlink((tmp / "real/target").c_str(), (tmp / "real/link").c_str());
        ::symlink("nowhere", (tmp / "real/dangling").c_str());
    }
    TempDir tmp;
};

TEST_F(OpenBeneathRoot, RefusesLinksTraversalAndMissingNames)
{
    // A ".." in the middle is traversal, but at the end it counts as a missing file name. The two
    // NUL rows give an explicit length because a plain literal would stop at the NUL: "real/na"
    // would then report not_found instead of invalid_input.
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {tmp / "real/sub/file", "ok"},
        {tmp / "real//sub/./file", "ok"},
        {tmp / "real/link", "invalid_input|Failed to open file is a symlink"},
        {tmp / "real/dangling", "invalid_input|Failed to open file is a symlink"},
        // A link used as a directory: the no-follow directory open reports ENOTDIR.
        {tmp / "linkdir/sub/file", "invalid_input|Failed to open directory"},
        {tmp / "real/sub/../target", "invalid_input|Path traversal is not allowed"},
        {tmp / "real/missing", "not_found|Failed to open file"},
        {tmp / "nodir/file", "not_found|Failed to open directory"},
        {tmp / "real/sub/file/x", "invalid_input|Failed to open directory"},
        {"/", "invalid_input|Missing file name"},
        {"", "invalid_input|Missing file name"},
        {tmp / "real/..", "invalid_input|Missing file name"},
        // The walk comes first: a bad directory is reported before the missing name.
        {tmp / "nodir/..", "not_found|Failed to open directory"},
        {tmp / std::string("real/na\0me", 9), "invalid_input|Failed to open file"},
        {tmp / std::string("re\0al/file", 10), "invalid_input|Failed to open directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_outcome(c.path), c.expected) << c.path;
}

TEST_F(OpenBeneathRoot, CreatesWithMaskedModeAndNeverThroughALink)
{
    UmaskScope mask(0);
    // The file type bits in 0100640 must be masked off, leaving 0640. With the umask at 0, the
    // mode on disk is just what the open asked for.
    auto fd = files::open_beneath_root(tmp / "real/new", O_WRONLY | O_CREAT | O_EXCL, 0100640);
    EXPECT_EQ(lstat_of(tmp / "real/new").st_mode & 07777, 0640u);
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    // Creating over a link fails and leaves the link's target alone.
    EXPECT_EQ(open_outcome(tmp / "real/link", O_WRONLY | O_CREAT | O_TRUNC, 0644),
              "invalid_input|Failed to open file is a symlink");
    // Had the open followed the link, O_TRUNC would have emptied this file.
    EXPECT_EQ(read_file(tmp / "real/target"), "secret");
}

TEST_F(OpenBeneathRoot, RelativePathStartsAtTheWorkingDirectory)
{
    // The working directory is process-wide, so it is changed in a child only.
    std::string result = in_child([&] {
        if (::chdir((tmp / "real").c_str()) != 0)
            throw Error("chdir failed");
        auto fd = files::open_beneath_root("sub/file", O_RDONLY, 0);
        if (files::read_file_beneath_root("sub/file") != "content")
            throw Error("wrong content");
        // This last open is meant to fail. Its message as the result proves that the steps before
        // it passed, since a failure there would give another text.
        files::open_beneath_root("link", O_RDONLY, 0);
    });
    EXPECT_EQ(result, "invalid_input|Failed to open file is a symlink");
}

TEST_F(OpenBeneathRoot, FullDescriptorTableIsReportedWithTheErrorName)
{
#ifdef ZERUN_SANITIZE_BUILD
    // The sanitizer runtime needs descriptors of its own for its type checks; with the table full
    // it reports objects it cannot verify. The normal build runs this case.
    GTEST_SKIP() << "needs a full descriptor table, which the sanitizer runtime cannot work with";
#endif
    // The walk holds at most two descriptors at once: the current directory and the next one (the
    // final open needs no more than that, so its own EMFILE text is checked on the mapping).
    auto with_free_slots = [&](int free_slots) {
        return in_child([&, free_slots] {
            struct rlimit lim {64, 64};
            ::setrlimit(RLIMIT_NOFILE, &lim);
            std::vector<int> held;
            // Fills the table up to the limit of 64 by copying descriptor 0, which must be open,
            // until dup fails. Closing n of the copies then leaves exactly n free slots.
            for (int fd; (fd = ::dup(0)) >= 0;)
                held.push_back(fd);
            for (int i = 0; i < free_slots; ++i) {
                ::close(held.back());
                held.pop_back();
            }
            files::open_beneath_root(tmp / "real/sub/file", O_RDONLY, 0);
        });
    };
    EXPECT_EQ(with_free_slots(0), "other|Failed to open root directory: EMFILE: Too many open files");
    // With one slot the root directory takes it and the next component finds none. With two, the
    // walk can open the next directory before letting go of the current one, and so reaches the
    // file.
    EXPECT_EQ(with_free_slots(1), "other|Failed to open directory: EMFILE: Too many open files");
    EXPECT_EQ(with_free_slots(2), "ok");
}

TEST_F(OpenBeneathRoot, PermissionDeniedForAnUnprivilegedUser)
{
    write_file(tmp / "real/private", "x", 0600);
    std::filesystem::create_directories(tmp / "closed");
    write_file(tmp / "closed/file", "x", 0644);
    ::chmod((tmp / "closed").c_str(), 0700);

    // Here the directories are open to all and the file's 0600 refuses. In the next case the 0700
    // directory refuses first, so the message names a directory.
    EXPECT_EQ(in_child([&] { files::open_beneath_root(tmp / "real/private", O_RDONLY, 0); }, true),
              "permission_denied|Failed to open file");
    EXPECT_EQ(in_child([&] { files::read_file_beneath_root(tmp / "closed/file"); }, true),
              "permission_denied|Failed to open directory");
    // The same user can read an ordinary file, so the refusals above come from the modes and not
    // from the temporary directory.
    EXPECT_EQ(in_child([&] { files::read_file_beneath_root(tmp / "real/sub/file"); }, true), "ok");
}

TEST_F(OpenBeneathRoot, MapsUnexpectedErrorsWithNameAndText)
{
    EXPECT_EQ(files::io::map_open_error(EMFILE, "Failed to open file").message(),
              "Failed to open file: EMFILE: Too many open files");
    EXPECT_EQ(files::io::map_open_error(EPERM, "Failed to open file").message(),
              "Failed to open file: EPERM: Operation not permitted");
    // Called directly because a real linked directory gives ENOTDIR in the walk, as in the table
    // above, and so never shows this text.
    EXPECT_EQ(files::io::map_open_error(ELOOP, "Failed to open directory").message(),
              "Failed to open directory is a symlink");
    EXPECT_EQ(files::io::map_open_error(EACCES, "Failed to open file").kind(), ErrorKind::permission_denied);
}

TEST(ReadFile, WholeFileAsUtf8)
{
    TempDir tmp;
    write_file(tmp / "ok", "h\xc3\xa9llo\n");
    write_file(tmp / "bad", "ab\xff\n");
    std::filesystem::create_directories(tmp / "dir");

    EXPECT_EQ(files::read_file_beneath_root(tmp / "ok"), "h\xc3\xa9llo\n");
    EXPECT_EQ(files::read_string_beneath_root(tmp / "ok"), "h\xc3\xa9llo\n");
    EXPECT_EQ(outcome([&] { files::read_file_beneath_root(tmp / "bad"); }),
              "invalid_data|stream did not contain valid UTF-8");
    EXPECT_EQ(outcome([&] { files::read_file_beneath_root(tmp / "missing"); }), "not_found|Failed to open file");
    // A directory can be opened for reading; it is the read that fails, so the system's own text
    // appears without an opener's prefix.
    EXPECT_EQ(outcome([&] { files::read_file_beneath_root(tmp / "dir"); }),
              "other|Is a directory (os error 21)");

    std::string big(300000, 'x');
    write_file(tmp / "big", big);
    EXPECT_EQ(files::read_file_beneath_root(tmp / "big"), big);
}

TEST(ReadHeaderLimited, StopsAtTheLineCountOrTheByteLimit)
{
    TempDir tmp;
    std::string forty;
    for (int i = 1; i <= 40; ++i)
        forty += "line " + std::to_string(i) + "\n";
    std::string first32 = forty.substr(0, forty.find("line 33"));
    // 32 lines of exactly 512 bytes fill the limit to the byte; what follows is never read.
    std::string exact_lines;
    for (int i = 0; i < 32; ++i)
        exact_lines += std::string(511, 'a') + "\n";

    struct Case {
        std::string name;
        std::string content;
        std::uint64_t lines;
        std::string expected;
    } cases[] = {
        {"forty", forty, 32, first32},
        {"short", "a\nb\nlast", 32, "a\nb\nlast"},
        {"exact", std::string(16384, 'x'), 32, std::string(16384, 'x')},
        {"over", std::string(16385, 'x') + "\n", 32, "invalid_data|Header exceeds maximum size"},
        {"limit_lines", exact_lines + "more\n", 32, exact_lines},
        {"limit_then_more", exact_lines + "more\n", 33, "invalid_data|Header exceeds maximum size"},
        {"utf8", "ok\n\xc3\xa9\n\xff\n", 32, "invalid_data|Invalid UTF-8"},
        {"utf8_after", "ok\n\xc3\xa9\n\xff\n", 2, "ok\n\xc3\xa9\n"},
        {"partial_bad", "ok\n\xe2\x82", 32, "invalid_data|Invalid UTF-8"},
        {"zero", forty, 0, ""},
        {"empty", "", 32, ""},
    };
    for (const auto& c : cases) {
        write_file(tmp / c.name, c.content);
        std::string got;
        std::string result = outcome([&] { got = files::read_header_limited(tmp / c.name, c.lines); });
        // Compares the content on success and the error text otherwise, so one expected column
        // serves both.
        EXPECT_EQ(result == "ok" ? got : result, c.expected) << c.name;
    }
    // Even a request for no lines opens the file first.
    EXPECT_EQ(outcome([&] { files::read_header_limited(tmp / "missing", 0); }), "not_found|Failed to open file");
}

TEST(ReadHeaderLimited, RefusesLinksAndTraversalAnywhereOnThePath)
{
    TempDir tmp;
    std::filesystem::create_directories(tmp / "dir");
    write_file(tmp / "dir/file", "#Version: 1\n");
    ASSERT_EQ(::symlink((tmp / "dir/file").c_str(), (tmp / "dir/link").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "dir").c_str(), (tmp / "dirlink").c_str()), 0);
    // The "dir/file/" row passes because the walk ignores the trailing slash, where a plain open
    // would report ENOTDIR. In the last row the final name is the temporary directory itself,
    // which opens and then fails on reading.
    struct Case {
        std::string path, expected;
    } cases[] = {
        {tmp / "dir/file", "ok"},
        {tmp / "dir//./file", "ok"},
        {tmp / "dir/link", "invalid_input|Failed to open file is a symlink"},
        {tmp / "dirlink/file", "invalid_input|Failed to open directory"},
        {tmp / "dir/../dir/file", "invalid_input|Path traversal is not allowed"},
        {tmp / "dir/missing", "not_found|Failed to open file"},
        {tmp / "missing/file", "not_found|Failed to open directory"},
        {tmp / "dir/file/", "ok"},
        {tmp.path() + "/", "other|Is a directory (os error 21)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { files::read_header_limited(c.path, 32); }), c.expected) << c.path;
}

namespace {

// Bytes this thread has read through read(2) and its kin: before this call's own read of the
// counters, and with it.
struct ReadCount {
    // The counter as the kernel printed it, before the read that fetched it was added.
    std::uint64_t before_call = 0;
    std::uint64_t with_call = 0;
};

// Looks up the rchar counter of the calling thread, so the code being measured must run on this
// same thread. If the counters say 1000 in a text of 100 bytes, the result is {1000, 1100}. When
// the counters cannot be read both values are 0, and the lower bound in the test below then fails
// instead of passing unnoticed.
ReadCount thread_read_bytes()
{
    std::ifstream io("/proc/thread-self/io", std::ios::binary);
    // The whole text is taken first because its size is needed for with_call.
    std::string text((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
    std::istringstream fields(text);
    std::string key;
    std::uint64_t value = 0;
    while (fields >> key >> value) {
        if (key == "rchar:")
            return {value, value + text.size()};
    }
    return {};
}

} // namespace

TEST(ReadHeaderLimited, NeverReadsPastTheLimit)
{
    TempDir tmp;
    std::string long_lines;
    while (long_lines.size() < (1u << 20))
        long_lines += std::string(999, 'l') + "\n";
    struct Case {
        std::string name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"one_line", std::string(1u << 20, 'x'), "invalid_data|Header exceeds maximum size"},
        {"long_lines", long_lines, "invalid_data|Header exceeds maximum size"},
        {"exact", std::string(16384, 'y'), "ok"},
    };
    for (const auto& c : cases) {
        write_file(tmp / c.name, c.content);
        // Taking with_call here and before_call afterwards leaves out the bytes both measurements
        // read themselves. The difference is what read_header_limited alone consumed.
        std::uint64_t before = thread_read_bytes().with_call;
        EXPECT_EQ(outcome([&] { files::read_header_limited(tmp / c.name, 32); }), c.expected) << c.name;
        std::uint64_t after = thread_read_bytes().before_call;
        // Together the two bounds demand exactly 16384 bytes, so a regular file gets no extra
        // probe byte, even in the "exact" case.
        EXPECT_GE(after - before, 16384u) << c.name; // the counter sees the reads at all
        EXPECT_LE(after - before, 16384u) << c.name;
    }

    // What the size cannot tell (a pipe) is probed with one byte more.
    for (std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
        std::string fifo = tmp / ("fifo" + std::to_string(size));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread
        // of its own.
        std::thread writer([&] {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            std::string data(size, 'z');
            ssize_t ignored = ::write(fd, data.data(), data.size());
            (void)ignored;
            ::close(fd);
        });
        std::string got;
        std::string result = outcome([&] { got = files::read_header_limited(fifo, 32); });
        writer.join();
        // At 16384 bytes the probe meets the end of the data and the header stands; at 16385 it
        // gets a byte and the header is refused.
        if (size == 16384)
            EXPECT_EQ(result == "ok" ? got.size() : 0u, 16384u) << result;
        else
            EXPECT_EQ(result, "invalid_data|Header exceeds maximum size");
    }
}

TEST(AppendLine, AppendsWithLineFeedAndCreatesPrivately)
{
    TempDir tmp;
    UmaskScope mask(0);
    files::append_line_beneath_root(tmp / "log", "first");
    files::append_line_beneath_root(tmp / "log", "second");
    EXPECT_EQ(read_file(tmp / "log"), "first\nsecond\n");
    EXPECT_EQ(lstat_of(tmp / "log").st_mode & 07777, 0600u);

    write_file(tmp / "target", "keep");
    ::symlink((tmp / "target").c_str(), (tmp / "link").c_str());
    try {
        files::append_line_beneath_root(tmp / "link", "x");
        FAIL() << "append through a link succeeded";
    } catch (const Error& e) {
        // The outer message names the path, the opener's message becomes the cause, and the
        // cause's kind is kept.
        EXPECT_EQ(e.message(), "Failed to write to file: " + (tmp / "link"));
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], "Failed to open file is a symlink");
        EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    }
    EXPECT_EQ(read_file(tmp / "target"), "keep");
}

TEST(WriteFileAtomic, ReplacesWithExactModeAndLeavesNoTemporaryFile)
{
    TempDir tmp;
    // This mask would cut 0640 down to 0600, so the exact mode has to be set apart from the create
    // call.
    UmaskScope mask(077);
    write_file(tmp / "app.conf", "old");
    files::write_file_atomic(tmp / "app.conf", "new content", 0640);
    EXPECT_EQ(read_file(tmp / "app.conf"), "new content");
    EXPECT_EQ(lstat_of(tmp / "app.conf").st_mode & 07777, 0640u);

    files::write_file_atomic(tmp / "fresh", "", 04755);
    EXPECT_EQ(lstat_of(tmp / "fresh").st_mode & 07777, 04755u);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"app.conf", "fresh"}));
}

TEST(WriteFileAtomic, ReplacesALinkWithoutFollowingIt)
{
    TempDir tmp;
    write_file(tmp / "elsewhere", "untouched", 0600);
    ::symlink((tmp / "elsewhere").c_str(), (tmp / "target").c_str());
    // A rename replaces the directory entry, which is the link itself, and leaves its target
    // alone.
    files::write_file_atomic(tmp / "target", "replaced", 0644);
    struct stat st = lstat_of(tmp / "target");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(tmp / "target"), "replaced");
    EXPECT_EQ(read_file(tmp / "elsewhere"), "untouched");
    EXPECT_EQ(lstat_of(tmp / "elsewhere").st_mode & 07777, 0600u);
}

TEST(WriteFileAtomic, ADirectorySwappedForALinkMidwayRedirectsNothing)
{
    // As soon as the hidden temporary file appears, its directory is moved away and a link to
    // another directory, holding a file of the same hidden name, takes its place. The mode and the
    // rename must still land in the directory that was walked: done by name, they would follow
    // the link, chmod the other directory's file and move it over a target there.
    TempDir tmp;
    std::filesystem::create_directories(tmp / "dir");
    std::filesystem::create_directories(tmp / "victim");
    // The watch must be in place before the write starts, or the creation event would be missed.
    int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, (tmp / "dir").c_str(), IN_CREATE), 0);
    std::atomic<bool> swapped{false};
    std::string temp_name;
    std::thread swapper([&] {
        alignas(inotify_event) char buf[4096];
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return;
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0)
            return;
        const auto* ev = reinterpret_cast<const inotify_event*>(buf);
        temp_name = ev->len > 0 ? ev->name : "";
        // The decoy has to exist before the swap, so that any step done by name would find it. Its
        // mode 0600 differs from the 0644 asked for, so a stray chmod would show.
        write_file(tmp / ("victim/" + temp_name), "victim", 0600);
        ::rename((tmp / "dir").c_str(), (tmp / "moved").c_str());
        ::symlink((tmp / "victim").c_str(), (tmp / "dir").c_str());
        swapped = true;
    });
    // Large enough that writing and flushing it outlasts the swap.
    const std::string content(8 << 20, 'c');
    files::write_file_atomic(tmp / "dir/app.conf", content, 0644);
    // The join also makes temp_name, a plain string filled by the other thread, ready to read.
    swapper.join();
    ::close(in);
    // Without a swap the checks below would prove nothing.
    ASSERT_TRUE(swapped);
    ASSERT_EQ(temp_name.rfind(".app.conf.tmp.", 0), 0u) << temp_name;

    EXPECT_EQ(lstat_of(tmp / ("victim/" + temp_name)).st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(tmp / ("victim/" + temp_name)), "victim");
    EXPECT_FALSE(exists(tmp / "victim/app.conf"));
    EXPECT_EQ(lstat_of(tmp / "moved/app.conf").st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(tmp / "moved/app.conf"), content);
}

TEST(WriteFileAtomic, FailuresNameThePathAndKeepTheTarget)
{
    TempDir tmp;
    std::filesystem::create_directories(tmp / "real");
    ::symlink((tmp / "real").c_str(), (tmp / "linkdir").c_str());
    std::filesystem::create_directories(tmp / "isdir/inner");

    EXPECT_EQ(outcome([&] { files::write_file_atomic("/", "x", 0644); }),
              "other|Target path is missing a parent directory");
    EXPECT_EQ(outcome([&] { files::write_file_atomic(tmp / "real/..", "x", 0644); }),
              "other|Target path is missing a file name");
    // A name that is not valid UTF-8 is treated like a missing one.
    EXPECT_EQ(outcome([&] { files::write_file_atomic(tmp / "real/\xff", "x", 0644); }),
              "other|Target path is missing a file name");

    try {
        files::write_file_atomic(tmp / "linkdir/app.conf", "x", 0644);
        FAIL() << "wrote through a linked directory";
    } catch (const Error& e) {
        // The name goes on after the process id with parts the test cannot foresee, so only the
        // prefix is compared.
        std::string prefix = "Failed to open " + (tmp / "linkdir/.app.conf.tmp.") + std::to_string(::getpid()) + ".";
        EXPECT_EQ(e.message().substr(0, prefix.size()), prefix);
        EXPECT_EQ(e.causes(), std::vector<std::string>{"Failed to open directory"});
        EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    }
    EXPECT_TRUE(names_in(tmp / "real").empty());

    // A directory at the target: the rename fails, the hidden temporary file stays beside it.
    try {
        files::write_file_atomic(tmp / "isdir", "x", 0644);
        FAIL() << "replaced a directory";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to replace " + (tmp / "isdir"));
    }
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "isdir/inner"));

    // Unprivileged in a root-owned directory: the exclusive create is refused.
    std::filesystem::create_directories(tmp / "rootdir");
    std::string child = in_child([&] { files::write_file_atomic(tmp / "rootdir/f", "x", 0644); }, true);
    // Only the text up to the first space is compared, because the rest of the message holds a
    // temporary name that differs on each run.
    EXPECT_EQ(child.substr(0, child.find(' ')), "permission_denied|Failed");
    EXPECT_TRUE(names_in(tmp / "rootdir").empty());
}

TEST(OpenFile, AsyncOpenReadWriteKeepsErrorKinds)
{
    TempDir tmp;
    namespace rt = zerun_server::runtime;
    std::string path = tmp / "async";
    // The path is a by-value parameter, so the coroutine frame owns it across every co_await.
    std::string got = rt::block_on([](std::string p) -> rt::Task<std::string> {
        {
            // The inner block ends the writer's life before the file is opened again for reading.
            files::AsyncFile f = co_await files::open_file(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            co_await f.write_all("hello ");
            co_await f.write_all("async");
            co_await f.sync_all();
        }
        files::AsyncFile r = co_await files::open_file(p, O_RDONLY, 0);
        co_return co_await r.read_to_end();
    }(path));
    EXPECT_EQ(got, "hello async");

    try {
        rt::block_on(files::open_file(tmp / "missing/x", O_RDONLY, 0));
        FAIL() << "opened a missing path";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::not_found);
        EXPECT_EQ(e.message(), "Failed to open directory");
    }
}

} // namespace
