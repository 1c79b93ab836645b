/*
 * Drives directory creation, the check for linked ancestors and the making of temporary names
 * against real trees on disk. Each test works in its own TempDir, compares the text from outcome()
 * or the fields of the caught Error, and often looks at what was left on disk. Steps that need
 * another user, a racing process or a separate mount namespace run in forked children. The
 * refusals for an unprivileged user need a root test process, because drop_to_nobody() changes
 * nothing otherwise.
 */
#include "tools/files/dirs.hpp"

#include <regex>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "tools/files/temp.hpp"

namespace files = zerun_server::tools::files;
using zerun_server::Error;
using zerun_server::ErrorKind;
using namespace files_test;

namespace {

// Uses lstat, so a link gives its own mode and a missing path throws. The mask drops the file type
// bits.
mode_t mode_of(const std::string& path) { return lstat_of(path).st_mode & 07777; }

TEST(EnsureDirSafe, CreatesMissingComponentsUnderTheUmaskAndKeepsExistingModes)
{
    TempDir tmp;
    {
        // 0777 less 022 gives the 0755 expected below, and less 077 gives 0700. The umask is
        // process-wide, so the scope is kept short.
        UmaskScope mask(022);
        files::ensure_dir_safe(tmp / "srv/zerun/tmp/");
    }
    EXPECT_EQ(mode_of(tmp / "srv"), 0755u);
    EXPECT_EQ(mode_of(tmp / "srv/zerun/tmp"), 0755u);

    ::chmod((tmp / "srv/zerun").c_str(), 0710);
    {
        UmaskScope mask(077);
        files::ensure_dir_safe(tmp / "srv/zerun/tmp/more");
        // The whole tree exists by now, so this call shows that a directory already there is no
        // error.
        files::ensure_dir_safe(tmp / "srv/zerun/tmp/more");
    }
    EXPECT_EQ(mode_of(tmp / "srv/zerun"), 0710u);
    EXPECT_EQ(mode_of(tmp / "srv/zerun/tmp/more"), 0700u);
    EXPECT_EQ(outcome([] { files::ensure_dir_safe("/"); }), "ok");
}

TEST(EnsureDirSafe, RefusesLinksTraversalAndFiles)
{
    TempDir tmp;
    std::filesystem::create_directories(tmp / "real");
    ::symlink((tmp / "real").c_str(), (tmp / "link").c_str());
    ::symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str());
    write_file(tmp / "file", "x");

    // Links and plain files fail at the directory open with one message, while ".." has its own.
    // The bare "link" and "file" rows show that the last component is checked too.
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {tmp / "link/sub", "invalid_input|Failed to open directory"},
        {tmp / "link", "invalid_input|Failed to open directory"},
        {tmp / "dangling/sub", "invalid_input|Failed to open directory"},
        {tmp / "real/../real/x", "invalid_input|path traversal is not allowed"},
        {tmp / "file/sub", "invalid_input|Failed to open directory"},
        {tmp / "file", "invalid_input|Failed to open directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { files::ensure_dir_safe(c.path); }), c.expected) << c.path;
    // Nothing was created through the link or at the dangling link's target.
    EXPECT_FALSE(exists(tmp / "real/sub"));
    EXPECT_FALSE(exists(tmp / "gone"));
    // The directories before the ".." were made; those after it were not.
    EXPECT_FALSE(exists(tmp / "real/x"));
}

TEST(EnsureDirSafe, CreationRefusedForAnUnprivilegedUser)
{
    TempDir tmp;
    // The existing directories can be opened here and making "a" is what fails, so the message is
    // the system text for EACCES. In the second case mode 0700 on "closed" stops the walk at an
    // open, before any mkdir.
    EXPECT_EQ(in_child([&] { files::ensure_dir_safe(tmp / "a/b"); }, true),
              "permission_denied|Permission denied (os error 13)");
    std::filesystem::create_directories(tmp / "closed/inner");
    ::chmod((tmp / "closed").c_str(), 0700);
    EXPECT_EQ(in_child([&] { files::ensure_dir_safe(tmp / "closed/inner/x"); }, true),
              "permission_denied|Failed to open directory");
}

TEST(EnsureDirSafe, TwoProcessesCreatingTheSameTreeBothSucceed)
{
    TempDir tmp;
    // The race is a matter of chance, so it is repeated, with a new top name each round to leave
    // all six levels missing.
    for (int round = 0; round < 40; ++round) {
        std::string target = tmp / ("r" + std::to_string(round) + "/a/b/c/d/e");
        pid_t pids[2];
        for (pid_t& pid : pids) {
            pid = ::fork();
            ASSERT_GE(pid, 0);
            // The child must leave through _exit, or it would carry on the parent's loop and run
            // its TempDir destructor.
            if (pid == 0) {
                try {
                    files::ensure_dir_safe(target);
                    ::_exit(0);
                } catch (...) {
                    ::_exit(1);
                }
            }
        }
        for (pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        ASSERT_TRUE(std::filesystem::is_directory(target));
    }
}

TEST(EnsureDirSafe, WorksWithoutProc)
{
    // Directories are made relative to the held descriptor, not through /proc/self/fd; a child in
    // a mount namespace of its own drops /proc to show it.
    TempDir tmp;
    std::string result = in_child([&] {
        // The private remount keeps the unmount of /proc from spreading to the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw Error("no private mount namespace");
        if (::umount2("/proc", MNT_DETACH) != 0)
            throw Error("cannot detach /proc");
        if (std::filesystem::exists("/proc/self"))
            throw Error("/proc still there");
        files::ensure_dir_safe(tmp / "a/b/c");
    });
    // outcome() puts the error kind in front of the message, so setup failures are found by
    // substring.
    if (result.find("no private mount namespace") != std::string::npos || result.find("/proc") != std::string::npos)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
}

TEST(EnsureDirSafe, AsyncFormRunsOnTheBlockingPool)
{
    TempDir tmp;
    namespace rt = zerun_server::runtime;
    rt::block_on(files::create_dir_all_async(tmp / "x/y"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "x/y"));
    try {
        rt::block_on(files::create_dir_all_async(tmp / "x/../z"));
        FAIL() << "traversal accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "path traversal is not allowed");
        EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    }
}

TEST(EnsureNoSymlinkAncestors, ChecksEveryExistingAncestorButNotThePathItself)
{
    TempDir tmp;
    std::filesystem::create_directories(tmp / "real/dir");
    ::symlink((tmp / "real").c_str(), (tmp / "a").c_str());
    ::symlink((tmp / "real/dir").c_str(), (tmp / "real/last").c_str());

    // "a" leads to real and "real/last" to real/dir. The first row is refused although a/b does
    // not exist, while missing ancestors without a link pass. "real/last" passes as the path
    // itself and fails as an ancestor.
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {tmp / "a/b/c", "invalid_input|path component is a symlink"},
        {tmp / "a/dir/file", "invalid_input|path component is a symlink"},
        {tmp / "real/x/y/z", "ok"},
        {tmp / "real/last", "ok"},
        {tmp / "real/last/file", "invalid_input|path component is a symlink"},
        {"relative-name", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { files::ensure_no_symlink_ancestors(c.path); }), c.expected) << c.path;
}

TEST(UniqueTempPath, FormAndCounterAndDirectoryCreation)
{
    TempDir tmp;
    EXPECT_EQ(files::TEMP_DIR, "/srv/zerun/tmp/");
    std::filesystem::create_directories(tmp / "srv/zerun");
    std::string dir = tmp / "srv/zerun/tmp/";
    std::string first = files::unique_temp_path("system_update", dir);
    std::string second = files::unique_temp_path("system_update", dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no file is created";

    // Group 1 is the directory, group 3 the process id and group 4 a counter that rises by one per
    // call.
    std::regex form(R"(^(.*)system_update\.(\d{23})\.(\d+)\.(\d+)\.([A-Za-z0-9]{12})\.tmp$)");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(first, a, form)) << first;
    ASSERT_TRUE(std::regex_match(second, b, form)) << second;
    EXPECT_EQ(a[1].str(), dir);
    EXPECT_EQ(a[3].str(), std::to_string(::getpid()));
    EXPECT_EQ(std::stoull(b[4].str()), std::stoull(a[4].str()) + 1);
    EXPECT_NE(first, second);
}

TEST(UniqueTempPath, LinkedDirectoryFailsWithContext)
{
    TempDir tmp;
    std::filesystem::create_directories(tmp / "elsewhere");
    ::symlink((tmp / "elsewhere").c_str(), (tmp / "tmp").c_str());
    try {
        // With the trailing slash the kernel itself would follow the link, so the refusal has to
        // come from a walk that opens the name without the slash.
        files::unique_temp_path("firewall_listing", tmp / "tmp/");
        FAIL() << "accepted a linked directory";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to create temporary directory " + (tmp / "tmp/"));
        EXPECT_EQ(e.causes(), std::vector<std::string>{"Failed to open directory"});
        EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    }
}

} // namespace
