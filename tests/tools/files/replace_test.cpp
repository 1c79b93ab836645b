// The two-phase replacement: nothing reaches the target before the commit, and every way out
// that is not a commit leaves neither a temporary file nor a changed target.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "error.hpp"
#include "tools/files/replace.hpp"

#include "files_support.hpp"

using namespace zerun_server;
using namespace files_test;
using zerun_server::tools::files::AtomicReplace;
namespace replace = zerun_server::tools::files::replace;

namespace {

} // namespace

TEST(AtomicReplace, TargetUnchangedUntilCommitThenExactMode)
{
    TempDir dir;
    std::string target = dir.path() + "/data.json";
    write_file(target, "old", 0600);
    // With this mask a file created with 0640 would end up as 0640 & ~077 = 0600. The exact 0640
    // expected below therefore shows that the mask does not decide the final mode.
    mode_t old_mask = ::umask(077);
    {
        AtomicReplace r = AtomicReplace::begin(target, 0640);
        // rfind with position 0 is a prefix test. The temporary file sits beside its target, which
        // keeps both on one file system, as a rename requires.
        EXPECT_EQ(r.temp_path().rfind(dir.path() + "/.data.json.tmp.", 0), 0u) << r.temp_path();
        r.write("new ");
        r.write("content");
        EXPECT_EQ(read_file(target), "old");
        EXPECT_TRUE(exists(r.temp_path()));
        r.commit();
        EXPECT_TRUE(r.committed());
        EXPECT_FALSE(exists(r.temp_path()));
    }
    ::umask(old_mask);
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(lstat_of(target).st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.json"});
}

TEST(AtomicReplace, AbortExceptionAndDestructionRemoveTheTemporaryFile)
{
    TempDir dir;
    std::string target = dir.path() + "/f";
    write_file(target, "keep");
    {
        AtomicReplace r = AtomicReplace::begin(target, 0644);
        r.write("x");
        r.abort();
        // The second abort has to be harmless, and so does the destructor that follows it.
        r.abort();
    }
    try {
        // The exception leaves the block before any commit, so r is destroyed during unwinding,
        // before the handler runs.
        AtomicReplace r = AtomicReplace::begin(target, 0644);
        r.write("y");
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    {
        AtomicReplace a = AtomicReplace::begin(target, 0644);
        // Both objects are destroyed at the end of the block, b first. Only b may still remove the
        // file.
        AtomicReplace b = std::move(a); // the moved-from value owns nothing any more
        b.write("z");
    }
    EXPECT_EQ(read_file(target), "keep");
    // One listing covers all three ways out: any temporary file left by one of them would show up
    // here.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

TEST(AtomicReplace, FailedRenameKeepsTargetAndRemovesTemporaryFile)
{
    TempDir dir;
    std::string target = dir.path() + "/sub";
    // A regular file cannot be renamed over a directory, so begin and write succeed and the
    // failure comes only at the commit.
    std::filesystem::create_directory(target);
    write_file(target + "/inside", "i");
    AtomicReplace r = AtomicReplace::begin(target, 0644);
    r.write("data");
    try {
        r.commit();
        FAIL() << "a non-empty directory cannot be replaced by a file";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to replace " + target);
    }
    // r is still alive here, so the failed commit itself must have removed the temporary file, not
    // the destructor.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
}

TEST(AtomicReplace, RefusesLinksAndNameslessTargets)
{
    TempDir dir;
    std::filesystem::create_directory(dir.path() + "/real");
    std::filesystem::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
    try {
        (void)AtomicReplace::begin(dir.path() + "/link/f", 0644);
        FAIL();
    } catch (const Error& e) {
        // The message names the temporary path, because that is the file being opened when the
        // linked parent is refused.
        EXPECT_EQ(e.message().rfind("Failed to open " + dir.path() + "/link/.f.tmp.", 0), 0u) << e.message();
    }
    // Nothing may have been created through the link either.
    EXPECT_TRUE(names_in(dir.path() + "/real").empty());
    // Neither the root nor the empty path has a parent to put a temporary file in. The ".." case
    // below does have a parent and fails on the name instead.
    for (const char* bad : {"/", ""}) {
        try {
            (void)AtomicReplace::begin(bad, 0644);
            FAIL() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Target path is missing a parent directory") << bad;
        }
    }
    try {
        (void)AtomicReplace::begin(dir.path() + "/..", 0644);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Target path is missing a file name");
    }
}

TEST(AtomicReplace, TemporaryNames)
{
    std::regex tmp(R"(\.tool\.sh\.tmp\.[0-9]+\.[0-9]{19,})");
    std::regex download(R"(\.tool\.sh\.download\.[0-9]+\.[0-9]{19,}\.tmp)");
    // regex_match has to cover the whole string, so the leading dot and the ending count too, and
    // neither pattern accepts the other's names.
    EXPECT_TRUE(std::regex_match(replace::sibling_temp_name("tool.sh"), tmp));
    EXPECT_TRUE(std::regex_match(replace::download_temp_name("tool.sh"), download));
    TempDir dir;
    // Never committed: r goes out of scope before dir, as it was declared later, and takes its
    // temporary file with it.
    AtomicReplace r = AtomicReplace::begin(dir.path() + "/tool.sh", 0755, replace::TempName::download);
    EXPECT_TRUE(std::regex_match(std::filesystem::path(r.temp_path()).filename().string(), download));
}
