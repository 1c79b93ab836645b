// The setup file layer against temporary directories: links at every component refused before
// anything is written, modes kept and set exactly, owners by descriptor, and no temporary file
// left behind by a failure.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/config/file_ops.hpp"

#include "../../../tools/files/files_support.hpp"

using namespace zerun_server;
using namespace files_test;
namespace fo = zerun_server::system::setup::config::file_ops;
using zerun_server::runtime::block_on;

namespace {

// The error a task ends with; a task that succeeds fails the test.
template <class T>
Error failure_of(runtime::Task<T> task)
{
    // block_on runs the task to its end and rethrows its exception here, where it is caught and
    // returned as a value, so that a test can look at message, kind and chain separately.
    try {
        block_on(std::move(task));
    } catch (const Error& e) {
        return e;
    }
    // ADD_FAILURE does not leave the function, so a placeholder error is still needed as the
    // return value.
    ADD_FAILURE() << "the operation succeeded";
    return Error("succeeded");
}

// The messages from the outermost to the innermost: first what was attempted, then the cause.
std::vector<std::string> chain_of(const Error& e) { return e.chain(); }

} // namespace

TEST(CheckPathComponents, RefusesLinksAnywhereAndMissingAncestors)
{
    TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755);
    write_file(dir / "real/file", "x");
    ::symlink((dir / "real").c_str(), (dir / "linkdir").c_str());
    ::symlink((dir / "real/file").c_str(), (dir / "real/filelink").c_str());

    EXPECT_NO_THROW(block_on(fo::check_path_components(dir / "real/file")));
    // Only the last component may be missing, since a caller may be about to create it; a missing
    // directory on the way is an error, as the last case below shows.
    EXPECT_NO_THROW(block_on(fo::check_path_components(dir / "real/missing")));

    struct Case {
        std::string path;
        ErrorKind kind;
        std::string cause;
    };
    // The third path has both a link and a missing last component. The link is what gets reported,
    // so a missing file does not hide a link above it.
    std::vector<Case> cases = {
        {dir / "real/filelink", ErrorKind::invalid_input, "path component is a symlink"},
        {dir / "linkdir/file", ErrorKind::invalid_input, "path component is a symlink"},
        {dir / "linkdir/missing", ErrorKind::invalid_input, "path component is a symlink"},
        {dir / "nodir/file", ErrorKind::not_found, "path component does not exist"},
    };
    for (const Case& c : cases) {
        Error e = failure_of(fo::check_path_components(c.path));
        // The outer message names the whole requested path, not the component at which the check
        // stopped.
        EXPECT_EQ(chain_of(e), (std::vector<std::string>{"Refusing to access " + c.path, c.cause})) << c.path;
        EXPECT_EQ(e.kind(), c.kind) << c.path;
    }
}

TEST(ExistingFileMode, KeepsSpecialBitsDefaultsWhenMissingRefusesLinks)
{
    TempDir dir;
    write_file(dir / "suid", "x", 04755);
    ::symlink((dir / "suid").c_str(), (dir / "link").c_str());
    // The setuid bit comes back with the permissions: a mask of 0777 would give 0755 here, and a
    // caller restoring that mode would drop the bit.
    EXPECT_EQ(block_on(fo::existing_file_mode(dir / "suid", 0644)), 04755u);
    // For a missing file the caller's default is returned unchanged.
    EXPECT_EQ(block_on(fo::existing_file_mode(dir / "missing", 0440)), 0440u);
    Error e = failure_of(fo::existing_file_mode(dir / "link", 0644));
    EXPECT_EQ(e.message(), "Refusing to access " + (dir / "link"));
}

TEST(WriteTempFile, ExactModeUnderUmaskBesideTheTargetAndExclusive)
{
    TempDir dir;
    ::mkdir((dir / "sudoers.d").c_str(), 0755);
    std::string target = dir / "sudoers.d/zerun-defaults";
    std::string temp;
    {
        UmaskScope mask(022);
        temp = block_on(fo::write_temp_file(target, "Defaults log_host\n", 0440));
    }
    // The name is a dot, the target's name, ".tmp.", the process id, another dot and a run of
    // digits. It lies in the target's own directory, so a later rename stays within one directory.
    std::string prefix = dir / "sudoers.d/.zerun-defaults.tmp." + std::to_string(::getpid()) + ".";
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(temp.rfind(prefix, 0), 0u) << temp;
    std::string nanos = temp.substr(prefix.size());
    EXPECT_FALSE(nanos.empty());
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << temp;
    EXPECT_EQ(lstat_of(temp).st_mode & 07777, 0440u);
    EXPECT_EQ(read_file(temp), "Defaults log_host\n");
    // Writing the temporary file does not yet create the target; that is left to replace_file.
    EXPECT_FALSE(exists(target));

    // A second temporary file gets a name of its own; neither overwrites the other.
    std::string second = block_on(fo::write_temp_file(target, "other", 0600));
    EXPECT_NE(second, temp);
    EXPECT_EQ(read_file(temp), "Defaults log_host\n");
}

TEST(WriteTempFile, RefusedPathsCreateNothing)
{
    TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755);
    ::symlink((dir / "real").c_str(), (dir / "link").c_str());
    write_file(dir / "real/target", "old");
    ::symlink((dir / "real/target").c_str(), (dir / "real/tlink").c_str());

    // Here the link is a parent directory, in the next check the target itself. Both are refused.
    EXPECT_EQ(failure_of(fo::write_temp_file(dir / "link/target", "new", 0644)).message(),
              "Refusing to access " + (dir / "link/target"));
    EXPECT_EQ(failure_of(fo::write_temp_file(dir / "real/tlink", "new", 0644)).message(),
              "Refusing to access " + (dir / "real/tlink"));
    // The root has no parent to hold a temporary file, and a path ending in ".." has no file name
    // to build one from.
    EXPECT_EQ(failure_of(fo::write_temp_file("/", "new", 0644)).message(), "Missing parent directory for target path");
    EXPECT_EQ(failure_of(fo::write_temp_file(dir / "real/..", "new", 0644)).message(),
              "Missing file name for target path");
    // Just the two entries made above are left, so no refusal came after a temporary file had been
    // created.
    EXPECT_EQ(names_in(dir / "real"), (std::vector<std::string>{"target", "tlink"}));
}

TEST(WriteTempFile, AFailedWriteRemovesTheTemporaryFile)
{
    TempDir dir;
    std::string target = dir / "big";
    // A file size limit makes the write fail with EFBIG after the file was created.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the limit also raises SIGXFSZ, which ends the process by default. Ignoring it
    // turns the excess into an ordinary EFBIG error.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be restored without privileges. With 16
    // bytes allowed, the 4096 bytes below cannot be written in full.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Error e = failure_of(fo::write_temp_file(target, std::string(4096, 'x'), 0644));
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are restored before the error is examined, because a failing ASSERT_EQ
    // returns at once and would leave them in force for later tests.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.message(), "Failed to write temporary file");
    EXPECT_EQ(e.chain()[1], "File too large (os error 27)");
    // The file had already been created when the write failed, so an empty directory shows that it
    // was removed again.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ReplaceFile, RenamesOverTheTargetWithTheExactMode)
{
    TempDir dir;
    std::string target = dir / "sshd_config";
    write_file(target, "old\n", 0644);
    std::string temp = block_on(fo::write_temp_file(target, "new\n", 0644));
    // The mode passed here wins: the temporary file was made with 0644 and the old target had
    // 0644, yet the result must be 0600.
    block_on(fo::replace_file(temp, target, 0600));
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(lstat_of(target).st_mode & 07777, 0600u);
    // The temporary name is gone because the file was renamed, not copied.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sshd_config"});
}

TEST(ReplaceFile, FailuresKeepTheTargetAndRemoveTheTemporaryFile)
{
    TempDir dir;
    // Rename fails: a directory stands at the target.
    ::mkdir((dir / "target").c_str(), 0755);
    write_file(dir / "target/inside", "keep");
    // A directory at the target is no link, so the temporary file is still written; it is the
    // rename of a file over a directory that fails afterwards.
    std::string temp = block_on(fo::write_temp_file(dir / "target", "new", 0644));
    Error e = failure_of(fo::replace_file(temp, dir / "target", 0644));
    EXPECT_EQ(e.message(), "Failed to replace " + (dir / "target"));
    EXPECT_EQ(read_file(dir / "target/inside"), "keep");
    EXPECT_FALSE(exists(temp));

    // The temporary file is gone: the target file keeps its content.
    write_file(dir / "file", "old", 0640);
    // No file of this name was ever created, so the rename has no source.
    e = failure_of(fo::replace_file(dir / ".file.tmp.1.2", dir / "file", 0600));
    EXPECT_EQ(e.message(), "Failed to replace " + (dir / "file"));
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    EXPECT_EQ(read_file(dir / "file"), "old");
    // The requested 0600 must not reach the old file when the replacement fails.
    EXPECT_EQ(lstat_of(dir / "file").st_mode & 07777, 0640u);

    // A link at the target: refused before the rename, the link's target untouched.
    write_file(dir / "elsewhere", "precious");
    ::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str());
    // Made for another target in the same directory, since write_temp_file would itself refuse the
    // link and replace_file would never be reached.
    temp = block_on(fo::write_temp_file(dir / "file", "new", 0644));
    e = failure_of(fo::replace_file(temp, dir / "link", 0644));
    EXPECT_EQ(chain_of(e), (std::vector<std::string>{"Refusing to access " + (dir / "link"), "path component is a symlink"}));
    EXPECT_EQ(read_file(dir / "elsewhere"), "precious");
    // A rename does not follow a link at the target but replaces it, so the link itself must be
    // checked besides the file it points to.
    EXPECT_TRUE(S_ISLNK(lstat_of(dir / "link").st_mode));
    // The refusal comes before the rename, and the temporary file is still removed.
    EXPECT_FALSE(exists(temp));
}

TEST(RemoveTempFile, RemovesAndIgnoresMissing)
{
    TempDir dir;
    std::string temp = block_on(fo::write_temp_file(dir / "x", "c", 0644));
    block_on(fo::remove_temp_file(temp));
    EXPECT_FALSE(exists(temp));
    // The second call finds nothing and still succeeds, so cleaning up needs no check whether the
    // file is still there.
    EXPECT_NO_THROW(block_on(fo::remove_temp_file(temp)));
}

TEST(WriteFile, TruncatesInPlaceWithTheExactMode)
{
    TempDir dir;
    std::string path = dir / "profile";
    // Much longer than the new text: without truncation, 994 old bytes would follow the 6 new
    // ones. The mode 0666 differs from the requested one, so it must be changed on an existing
    // file too.
    write_file(path, std::string(1000, 'o'), 0666);
    // An unchanged inode shows that the file was rewritten in place; a replacement by rename would
    // bring a new one.
    ino_t inode = lstat_of(path).st_ino;
    {
        UmaskScope mask(077);
        block_on(fo::write_file(path, "short\n", 0644));
    }
    EXPECT_EQ(read_file(path), "short\n");
    EXPECT_EQ(lstat_of(path).st_ino, inode);
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0644u);

    {
        // Creating a file with 0644 under this umask gives 0600, so the exact mode has to be set
        // after the creation.
        UmaskScope mask(077);
        block_on(fo::write_file(dir / "new", "fresh", 0644));
    }
    EXPECT_EQ(read_file(dir / "new"), "fresh");
    EXPECT_EQ(lstat_of(dir / "new").st_mode & 07777, 0644u);
}

TEST(WriteFile, NeverWritesThroughLinksFifosOrSecondLinks)
{
    TempDir dir;
    write_file(dir / "shadow", "root:secret\n", 0640);
    ::mkdir((dir / "home").c_str(), 0755);
    ::symlink((dir / "shadow").c_str(), (dir / "home/symlinked").c_str());
    ::link((dir / "shadow").c_str(), (dir / "home/hardlinked").c_str());
    ::mkfifo((dir / "home/fifo").c_str(), 0644);

    Error e = failure_of(fo::write_file(dir / "home/symlinked", "owned", 0644));
    EXPECT_EQ(e.message(), "Refusing to access " + (dir / "home/symlinked"));

    // A hard link looks like any regular file on its path, so only the link count of the opened
    // file, two here, gives it away.
    e = failure_of(fo::write_file(dir / "home/hardlinked", "owned", 0644));
    EXPECT_EQ(chain_of(e), (std::vector<std::string>{"Failed to open " + (dir / "home/hardlinked"), "file has more than one link"}));

    // Refused at once, with no reader (ENXIO of the non-blocking open) as with one.
    e = failure_of(fo::write_file(dir / "home/fifo", "owned", 0644));
    EXPECT_EQ(e.message(), "Failed to open " + (dir / "home/fifo"));
    {
        // Without O_NONBLOCK this open would wait for a writer. Once a reader exists, the
        // non-blocking open for writing succeeds, so the refusal has to come from the check of the
        // file type.
        int reader = ::open((dir / "home/fifo").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        e = failure_of(fo::write_file(dir / "home/fifo", "owned", 0644));
        EXPECT_EQ(chain_of(e), (std::vector<std::string>{"Failed to open " + (dir / "home/fifo"), "not a regular file"}));
        ::close(reader);
    }

    // Both the link and the second name lead to this file, so its content and mode would show a
    // write or a mode change through either of them.
    EXPECT_EQ(read_file(dir / "shadow"), "root:secret\n");
    EXPECT_EQ(lstat_of(dir / "shadow").st_mode & 07777, 0640u);
}

TEST(ReadFileToString, ReadsTextAndReportsEachFailure)
{
    TempDir dir;
    std::string big(20000, 'a');
    write_file(dir / "text", big + "\xc3\xa9\n");
    EXPECT_EQ(block_on(fo::read_file_to_string(dir / "text")), big + "\xc3\xa9\n");

    // In UTF-8 the byte e9 opens a three-byte sequence, but a newline follows it, so the text is
    // invalid and is refused rather than repaired.
    write_file(dir / "latin1", "caf\xe9\n");
    Error e = failure_of(fo::read_file_to_string(dir / "latin1"));
    EXPECT_EQ(chain_of(e), (std::vector<std::string>{"Failed to read " + (dir / "latin1"), "stream did not contain valid UTF-8"}));
    EXPECT_EQ(e.kind(), ErrorKind::invalid_data);

    e = failure_of(fo::read_file_to_string(dir / "missing"));
    EXPECT_EQ(chain_of(e), (std::vector<std::string>{"Failed to open " + (dir / "missing"), "Failed to open file"}));
    EXPECT_EQ(e.kind(), ErrorKind::not_found);

    ::symlink(dir.path().c_str(), (dir / "up").c_str());
    // The link points back to the directory and text exists there, so it is the link in the path
    // that makes this fail, not a missing file.
    e = failure_of(fo::read_file_to_string(dir / "up/text"));
    EXPECT_EQ(e.message(), "Failed to open " + (dir / "up/text"));

    // A FIFO in place of the file does not stall the read.
    ::mkfifo((dir / "fifo").c_str(), 0644);
    // With no writer, a non-blocking read of a FIFO meets the end of the data at once, hence the
    // empty text.
    EXPECT_EQ(block_on(fo::read_file_to_string(dir / "fifo")), "");
}

TEST(SetOwner, ChangesTheEntryItselfNeverALinkTarget)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    TempDir dir;
    write_file(dir / "file", "x");
    write_file(dir / "target", "x");
    ::symlink((dir / "target").c_str(), (dir / "link").c_str());
    ::link((dir / "target").c_str(), (dir / "second").c_str());

    // The kernel stores the numbers as they are, so no account with these ids has to exist.
    fo::set_owner(dir / "file", 54321, 54322);
    EXPECT_EQ(lstat_of(dir / "file").st_uid, 54321u);
    EXPECT_EQ(lstat_of(dir / "file").st_gid, 54322u);

    // The owner of the link itself changes, while the file it points to stays with root.
    fo::set_owner(dir / "link", 54321, 54321);
    EXPECT_EQ(lstat_of(dir / "link").st_uid, 54321u);
    EXPECT_EQ(lstat_of(dir / "target").st_uid, 0u);

    // The file now has two names, target and second; changing it under one would change it under
    // the other, so it is refused.
    EXPECT_EQ(outcome([&] { fo::set_owner(dir / "second", 54321, 54321); }),
              "invalid_input|Set ownership on " + (dir / "second"));
    EXPECT_EQ(lstat_of(dir / "target").st_uid, 0u);

    ::mkdir((dir / "sub").c_str(), 0755);
    ::symlink((dir / "sub").c_str(), (dir / "sublink").c_str());
    write_file(dir / "sub/f", "x");
    // A link as the last component is accepted above, but one among the parent directories is not,
    // since it would lead to a file elsewhere.
    EXPECT_EQ(outcome([&] { fo::set_owner(dir / "sublink/f", 54321, 54321); }),
              "invalid_input|Set ownership on " + (dir / "sublink/f"));
    EXPECT_EQ(lstat_of(dir / "sub/f").st_uid, 0u);

    EXPECT_EQ(outcome([&] { fo::set_owner(dir / "missing", 1, 1); }), "not_found|Set ownership on " + (dir / "missing"));
    // The length 8 keeps the zero byte inside the name. Taken as a C string the path would end
    // after "bad" and name another file, so it must be refused, with the full name in the message.
    EXPECT_EQ(outcome([&] { fo::set_owner(std::string("bad\0name", 8), 1, 1); }),
              std::string("invalid_input|Set ownership on ") + std::string("bad\0name", 8));
}

TEST(SetOwner, DoesNothingWithoutRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to create a file owned by someone else";
    TempDir dir;
    write_file(dir / "file", "x", 0666);
    // The call must return normally without root instead of reporting that the change is not
    // permitted; the owner checked next is still root.
    EXPECT_EQ(in_child([&] { fo::set_owner(dir / "file", 54321, 54321); }, true), "ok");
    EXPECT_EQ(lstat_of(dir / "file").st_uid, 0u);
}

TEST(SplitLines, Table)
{
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // Both \r\n and \n end a line, and a final newline adds no empty line after it. A carriage
    // return without a newline stays in the text, so "a\rb\r" is one line. Empty text has no
    // lines, while a single newline is one empty line.
    std::vector<Case> cases = {
        {"a\r\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"", {}},
        {"\n", {""}},
        {"a\rb\r", {"a\rb\r"}},
        {"one", {"one"}},
    };
    // PrintToString escapes control characters, so a failing case shows its \r and \n legibly.
    for (const Case& c : cases)
        EXPECT_EQ(fo::split_lines(c.text), c.lines) << testing::PrintToString(c.text);
}
