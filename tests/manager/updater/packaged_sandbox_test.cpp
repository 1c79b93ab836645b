// The packaged synchronisation at its fixed places: the test executable runs itself inside the
// sandbox, where /usr (and so /usr/bin, /usr/sbin and /usr/share/zerun/assets) is an overlay and
// /srv private, builds the packaged tree as a fixture and synchronises it for real.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "error.hpp"
#include "manager/manager_support.hpp"
#include "manager/updater/packaged.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "support/sandbox.hpp"

using namespace zerun_server::manager::updater;
using zerun_server::Error;
using zerun_server::log::Level;
using zerun_server::runtime::block_on;
using manager_test::mode_of;
using manager_test::read_file;
using manager_test::write_file;

namespace {
void prepare_inside();
}

// Makes two tests and a function from one body. For (PackagedSync, X), PackagedSync.X starts a
// sandbox and runs PackagedSync.DISABLED_InSandbox_X there, which prepares the places and calls
// PackagedSync_X_body; the braces after the macro become that function. The DISABLED_ prefix keeps
// the inner test out of ordinary runs. The summary is checked because a filter that matches
// nothing also exits with 0. The chmod fake must record no call.
#define PACKAGED_SANDBOX_TEST(Suite, Name)                                                         \
    TEST(Suite, Name)                                                                              \
    {                                                                                              \
        ZERUN_REQUIRE_SANDBOX();                                                                   \
        zerun_test::Sandbox box(true);                                                             \
        box.add_recording_fake("chmod");                                                           \
        auto r = box.run(zerun_test::inner_command(#Suite ".DISABLED_InSandbox_" #Name));          \
        EXPECT_EQ(r.status, 0) << r.out << r.err;                                                  \
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;         \
        EXPECT_EQ(box.calls("chmod"), "") << "modes are set on the descriptor, never by a program"; \
    }                                                                                              \
    void Suite##_##Name##_body();                                                                  \
    TEST(Suite, DISABLED_InSandbox_##Name)                                                         \
    {                                                                                              \
        ASSERT_NO_FATAL_FAILURE(prepare_inside());                                                 \
        Suite##_##Name##_body();                                                                   \
    }                                                                                              \
    void Suite##_##Name##_body()

namespace {

using manager_test::OVERLAYFS_MAGIC;
const std::string ASSETS = "/usr/share/zerun/assets";
const std::string PACKAGED_LOG = "zerun_server::manager::updater::packaged";

// Runs before each body, and again for each case of the failure test. It clears the packaged tree
// and /srv/zerun but not the commands in /usr/bin and /usr/sbin, so a test that prepares more than
// once must remove its own leftovers there.
void prepare_inside()
{
    // Must come before the removals below; a failure here leaves the function, and the caller's
    // ASSERT_NO_FATAL_FAILURE then ends the test.
    ASSERT_NO_FATAL_FAILURE(zerun_test::require_inner());
    // Everything below writes to /usr and /srv: only ever on the sandbox's own layers.
    for (const char* dir : {"/usr", "/usr/bin", "/usr/sbin"}) {
        // Each directory is asked for itself, since one below /usr could be a mount of its own
        // with another file system.
        struct statfs fs {};
        ASSERT_EQ(::statfs(dir, &fs), 0) << dir;
        ASSERT_EQ(static_cast<long>(fs.f_type), OVERLAYFS_MAGIC) << dir << " is not the sandbox's overlay";
    }
    std::error_code ec;
    std::filesystem::remove_all(ASSETS, ec);
    std::filesystem::remove_all("/srv/zerun", ec);
}

// Builds a small script whose header carries the version: script("1.0", "0750") has the lines
// "#Version: 1.0", "# Power: 0750" and "echo 1.0" after the shebang. With an empty power that line
// is left out. As the version is also in the body, comparing whole files shows which copy is in
// place.
std::string script(const std::string& version, const std::string& power = "")
{
    return "#!/bin/sh\n#Version: " + version + "\n" + (power.empty() ? "" : "# Power: " + power + "\n") +
           "echo " + version + "\n";
}

// The sync's outcome ("ok" or the error's chain) and its standard output as a set of lines (the
// order of a directory listing is the file system's).
struct SyncResult {
    std::string result;
    // A multiset keeps repeats, so a line printed twice does not pass for one printed once.
    std::multiset<std::string> lines;
};

SyncResult sync(bool quiet)
{
    SyncResult r;
    testing::internal::CaptureStdout();
    try {
        // Runs the coroutine to its end in this thread's call; an Error thrown inside it comes out
        // here and is turned into text instead of ending the test.
        block_on(sync_packaged_assets(quiet));
        r.result = "ok";
    } catch (const Error& e) {
        r.result = manager_test::chain(e);
    }
    // Reached after success and after an Error alike, so the capture is closed and lines printed
    // before a failure are kept.
    std::istringstream out(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(out, line);)
        r.lines.insert(line);
    return r;
}

// A packaged tree and deployed files for every outcome of a full synchronisation.
void full_fixture()
{
    // Not installed yet: it must be created with the mode 0750 from its header.
    write_file(ASSETS + "/bin/z_new", script("1.0", "0750"));
    // Packaged 1.2 against deployed 1.1, so it is replaced. The header names no mode and the
    // deployed file has 0700; the result is expected to be 0755, so the old mode is not kept.
    write_file(ASSETS + "/bin/z_old", script("1.2"));
    write_file("/usr/bin/z_old", script("1.1"), 0700);
    // 2.0 and 2.0.0 count as equal. The deployed text and its mode 0711 must both stay, although
    // the packaged header asks for 0700.
    write_file(ASSETS + "/bin/z_same", script("2.0", "0700"));
    write_file("/usr/bin/z_same", script("2.0.0"), 0711);
    // The deployed 2.0 is ahead of the packaged 1.9 and must not be downgraded.
    write_file(ASSETS + "/bin/z_newer", script("1.9"));
    write_file("/usr/bin/z_newer", script("2.0"), 0711);
    // The mode may stand in square brackets: [0700] is applied as 0700.
    write_file(ASSETS + "/sbin/z_admin", script("3.1", "[0700]"));
    // Scripts follow a different rule from commands: one already deployed is updated, here from
    // 1.4 to 1.5, while a missing one is left missing.
    write_file(ASSETS + "/scripts/deployed.sh", script("1.5", "0755"));
    write_file("/srv/zerun/scripts/deployed.sh", script("1.4"), 0700);
    write_file(ASSETS + "/scripts/not_deployed.sh", script("1.0"));
}

// Shared by the normal and the quiet run, which must leave the same files behind.
void expect_full_result()
{
    EXPECT_EQ(read_file("/usr/bin/z_new"), script("1.0", "0750"));
    EXPECT_EQ(mode_of("/usr/bin/z_new"), S_IFREG | 0750);
    EXPECT_EQ(read_file("/usr/bin/z_old"), script("1.2"));
    EXPECT_EQ(mode_of("/usr/bin/z_old"), S_IFREG | 0755);
    // Comparing the content, not just the version, shows that the file with the equal version was
    // not rewritten.
    EXPECT_EQ(read_file("/usr/bin/z_same"), script("2.0.0"));
    EXPECT_EQ(mode_of("/usr/bin/z_same"), S_IFREG | 0711);
    EXPECT_EQ(read_file("/usr/bin/z_newer"), script("2.0"));
    EXPECT_EQ(read_file("/usr/sbin/z_admin"), script("3.1", "[0700]"));
    EXPECT_EQ(mode_of("/usr/sbin/z_admin"), S_IFREG | 0700);
    EXPECT_EQ(read_file("/srv/zerun/scripts/deployed.sh"), script("1.5", "0755"));
    EXPECT_FALSE(read_file("/srv/zerun/scripts/not_deployed.sh")) << "scripts are never created";
}

} // namespace

PACKAGED_SANDBOX_TEST(PackagedSync, InstallsMissingAndOlderFilesOnly)
{
    full_fixture();
    zerun_test::LogCapture logs;
    SyncResult r = sync(false);
    EXPECT_EQ(r.result, "ok");
    // Seven packaged files give four lines after the heading. The three that are passed over
    // appear in the log alone, which the checks further down read.
    EXPECT_EQ(r.lines, (std::multiset<std::string>{
                           "Syncing packaged Zerun assets ...",
                           "Installed /usr/bin/z_new (version 1.0)",
                           "Updated /usr/bin/z_old from version 1.1 to 1.2",
                           "Installed /usr/sbin/z_admin (version 3.1)",
                           "Updated /srv/zerun/scripts/deployed.sh from version 1.4 to 1.5",
                       }));
    expect_full_result();
    EXPECT_TRUE(logs->contains(Level::info, PACKAGED_LOG, "/usr/bin/z_same is already up to date"));
    EXPECT_TRUE(logs->contains(Level::info, PACKAGED_LOG,
                               "Skipping packaged asset /usr/bin/z_newer because local version 2.0 is newer than "
                               "packaged 1.9"));
    EXPECT_TRUE(logs->contains(Level::info, PACKAGED_LOG,
                               "Skipping packaged asset /srv/zerun/scripts/not_deployed.sh because target is missing"));

    // A second run finds everything in place.
    r = sync(false);
    EXPECT_EQ(r.result, "ok");
    // The four files written before now have equal versions, and the other three are passed over
    // for the same reasons as before, so just the heading is left.
    EXPECT_EQ(r.lines, (std::multiset<std::string>{"Syncing packaged Zerun assets ..."}));
}

PACKAGED_SANDBOX_TEST(PackagedSync, QuietLogsWhatItWouldHaveShown)
{
    full_fixture();
    zerun_test::LogCapture logs;
    SyncResult r = sync(true);
    EXPECT_EQ(r.result, "ok");
    // Even the heading is held back; it is looked for in the log below.
    EXPECT_TRUE(r.lines.empty());
    expect_full_result();
    const std::string display = "zerun_server::manager::updater::display";
    for (const char* line : {"Syncing packaged Zerun assets ...", "Installed /usr/bin/z_new (version 1.0)",
                             "Updated /usr/bin/z_old from version 1.1 to 1.2"})
        EXPECT_TRUE(logs->contains(Level::info, display, line)) << line;
}

PACKAGED_SANDBOX_TEST(PackagedSync, SkipsAreasThatAreNotThere)
{
    // Nothing packaged at all.
    SyncResult r = sync(false);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.lines, (std::multiset<std::string>{"Syncing packaged Zerun assets ..."}));

    // Packaged scripts but no /srv/zerun/scripts: that area is passed over, the others are synced.
    write_file(ASSETS + "/scripts/deployed.sh", script("1.5"));
    // A second area with work to do shows that the sync carries on after passing over the scripts.
    write_file(ASSETS + "/sbin/z_admin", script("3.1"));
    r = sync(false);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.lines, (std::multiset<std::string>{"Syncing packaged Zerun assets ...",
                                                   "Installed /usr/sbin/z_admin (version 3.1)"}));
    // The missing directory is a reason to skip, and the sync must not create it.
    EXPECT_FALSE(std::filesystem::exists("/srv/zerun/scripts"));
}

PACKAGED_SANDBOX_TEST(PackagedSync, StopsAtTheFirstFailureWithoutHarm)
{
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        // A subdirectory among the packaged commands is handed on like a file and fails.
        {"subdirectory", "Failed to read packaged version | Failed to read " + ASSETS +
                             "/bin/z_sub | Is a directory (os error 21)"},
        // A deployed command that is a link: its header is not read through it.
        {"target_link", "Failed to read target version | Failed to read /usr/bin/z_link | Failed to open file is a "
                        "symlink"},
        // A bad power line: nothing is written, the target stays missing.
        {"bad_power", "Invalid remote power string | invalid digit found in string"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty packaged tree; otherwise the bad entry of one case would
        // also be met in the next.
        ASSERT_NO_FATAL_FAILURE(prepare_inside());
        if (c.name == "subdirectory") {
            std::filesystem::create_directories(ASSETS + "/bin/z_sub");
            // A file inside the subdirectory, so that a sync descending into it would leave
            // /usr/bin/inner behind, which is checked below.
            write_file(ASSETS + "/bin/z_sub/inner", script("1.0"));
        } else if (c.name == "target_link") {
            // Newer than the 1.1 behind the link, so reading the header through the link would
            // lead to an update and not to the expected error.
            write_file(ASSETS + "/bin/z_link", script("1.2"));
            write_file("/run/sandbox/z_link_real", script("1.1"), 0700);
            // symlink fails when the name already exists, so any earlier entry is removed first.
            std::filesystem::remove("/usr/bin/z_link");
            ASSERT_EQ(::symlink("/run/sandbox/z_link_real", "/usr/bin/z_link"), 0);
        } else {
            // The x is not a digit, so reading the mode fails. As the target is missing, a write
            // before that check would be seen as a new /usr/bin/z_bad.
            write_file(ASSETS + "/bin/z_bad", script("1.2", "75x"));
        }
        SyncResult r = sync(false);
        EXPECT_EQ(r.result, c.expected) << c.name;
        // The heading is printed before any file is looked at, so it appears even though the sync
        // fails.
        EXPECT_EQ(r.lines, (std::multiset<std::string>{"Syncing packaged Zerun assets ..."})) << c.name;
        EXPECT_FALSE(std::filesystem::exists("/usr/bin/z_sub")) << c.name;
        EXPECT_FALSE(std::filesystem::exists("/usr/bin/inner")) << c.name;
        EXPECT_FALSE(std::filesystem::exists("/usr/bin/z_bad")) << c.name;
        if (c.name == "target_link") {
            // The link must still be a link, and the file behind it must keep its text and its
            // mode 0700: neither may be changed by the failed sync.
            EXPECT_TRUE(S_ISLNK(mode_of("/usr/bin/z_link")));
            EXPECT_EQ(read_file("/run/sandbox/z_link_real"), script("1.1"));
            EXPECT_EQ(mode_of("/run/sandbox/z_link_real"), S_IFREG | 0700);
            // prepare_inside does not clear /usr/bin, so the link is removed here before the next
            // case.
            std::filesystem::remove("/usr/bin/z_link");
        }
    }
}
