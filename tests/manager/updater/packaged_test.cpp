// One packaged file onto one target, in a directory of the test's own: the version decision, the
// mode from the packaged power line (set before the file appears, whatever the umask), a bad power
// line that leaves the target alone, symbolic links on either side, and the operator lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "manager/manager_support.hpp"
#include "manager/updater/packaged.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/files_support.hpp"

using namespace zerun_server::manager::updater;
using zerun_server::Error;
using zerun_server::log::Level;
using zerun_server::runtime::block_on;
using zerun_test::TempDir;
using manager_test::mode_of;
using manager_test::read_file;
using manager_test::write_file;

namespace {

// "ok", or the error's chain joined with " | ".
std::string install(const std::string& target, const std::string& packaged, bool quiet, bool only_if_target_exists)
{
    try {
        block_on(install_packaged_file(target, packaged, quiet, only_if_target_exists));
        return "ok";
    } catch (const Error& e) {
        return manager_test::chain(e);
    }
}

const std::string P12 = "#!/bin/sh\n#Version: 1.2\n# Power: [0750]\necho new\n";
const std::string T11 = "#!/bin/sh\n#Version: 1.1\necho old\n";

} // namespace

TEST(InstallPackagedFile, DecidesByVersionAndInstallsWithThePackagedMode)
{
    // A umask that would strip group and other bits: the installed mode is the header's, exactly.
    files_test::UmaskScope mask(077);
    std::string body_not_utf8 = "#Version: 1.2\n";
    for (int i = 0; i < 40; ++i)
        body_not_utf8 += "echo line\n";
    body_not_utf8 += "\xff\n";

    struct Case {
        std::string name;
        std::optional<std::string> packaged; // none: no packaged file
        std::optional<std::string> target;   // none: no target (mode 0700 otherwise)
        bool quiet = false;
        bool only_if_target_exists = false;
        std::string result = "ok";
        std::optional<std::string> installed; // target content afterwards when it changes
        mode_t mode = 0;
        std::string out = "";   // "$T" and "$P" stand for the paths
        std::string log = "";   // an info record, when expected
    } cases[] = {
        {"missing_target", P12, std::nullopt, false, false, "ok", P12, 0750, "Installed $T (version 1.2)\n", ""},
        {"older_target", P12, T11, false, false, "ok", P12, 0750, "Updated $T from version 1.1 to 1.2\n", ""},
        {"older_quiet", P12, T11, true, false, "ok", P12, 0750, "", "Updated $T from version 1.1 to 1.2"},
        {"equal_target", P12, "#Version: 1.2.0\n", false, false, "ok", std::nullopt, 0, "", "$T is already up to date"},
        {"newer_target", P12, "#Version: 2.0\n", false, false, "ok", std::nullopt, 0, "",
         "Skipping packaged asset $T because local version 2.0 is newer than packaged 1.2"},
        {"zero_version_target", P12, "#Version: 0.0.0\n", false, false, "ok", P12, 0750,
         "Installed $T (version 1.2)\n", ""},
        {"hand_made_target", P12, "#!/bin/sh\necho mine\n", false, false,
         "Failed to read target version | Failed to parse version header | Version line not found in header", std::nullopt, 0, "", ""},
        {"packaged_missing", std::nullopt, std::nullopt, false, false, "ok", std::nullopt, 0,
         "Packaged asset missing: $P\n", ""},
        {"script_not_deployed", P12, std::nullopt, false, true, "ok", std::nullopt, 0, "",
         "Skipping packaged asset $T because target is missing"},
        {"script_deployed", P12, T11, false, true, "ok", P12, 0750, "Updated $T from version 1.1 to 1.2\n", ""},
        {"no_power_line", "#Version: 3\n", std::nullopt, false, false, "ok", "#Version: 3\n", 0755,
         "Installed $T (version 3)\n", ""},
        {"setuid_power", "#Version: 3\n#Power: 4755\n", std::nullopt, false, false, "ok",
         "#Version: 3\n#Power: 4755\n", 04755, "Installed $T (version 3)\n", ""},
        {"bad_power_over_older", "#Version: 1.2\n#Power: 75x\n", T11, false, false,
         "Invalid remote power string | invalid digit found in string", std::nullopt, 0, "", ""},
        {"bad_power_missing_target", "#Version: 1.2\n#Power: 75555\n", std::nullopt, false, false,
         "Permission string too long", std::nullopt, 0, "", ""},
        {"bad_packaged_version", "#Version: 1.2-beta\n", T11, false, false,
         "Failed to compare version values | Failed to parse packaged version | Version segment contains non "
         "numeric characters", std::nullopt, 0, "", ""},
        {"packaged_without_version", "#!/bin/sh\n", T11, false, false,
         "Failed to read packaged version | Failed to parse version header | Version line not found in header", std::nullopt, 0, "", ""},
        {"packaged_body_not_utf8", body_not_utf8, T11, false, false,
         "Failed to read $P | stream did not contain valid UTF-8", std::nullopt, 0, "", ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::filesystem::create_directories(tmp / "assets");
        std::filesystem::create_directories(tmp / "bin");
        const std::string p = tmp / ("assets/" + c.name);
        const std::string t = tmp / ("bin/" + c.name);
        auto fill = [&](std::string s) {
            for (auto [key, value] : {std::pair{"$T", t}, std::pair{"$P", p}})
                for (auto at = s.find(key); at != std::string::npos; at = s.find(key))
                    s.replace(at, 2, value);
            return s;
        };
        if (c.packaged)
            write_file(p, *c.packaged);
        if (c.target)
            write_file(t, *c.target, 0700);

        zerun_test::LogCapture logs;
        testing::internal::CaptureStdout();
        std::string result = install(t, p, c.quiet, c.only_if_target_exists);
        std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, fill(c.result)) << c.name;
        EXPECT_EQ(out, fill(c.out)) << c.name;
        if (!c.log.empty()) {
            EXPECT_TRUE(logs->contains_text(fill(c.log))) << c.name;
        }
        if (c.installed) {
            EXPECT_EQ(read_file(t), c.installed) << c.name;
            EXPECT_EQ(mode_of(t), S_IFREG | c.mode) << c.name;
        } else {
            EXPECT_EQ(read_file(t), c.target) << c.name << ": the target must stay as it was";
            if (c.target) {
                EXPECT_EQ(mode_of(t), S_IFREG | 0700) << c.name;
            }
        }
        // No temporary file is left beside the target, whatever happened.
        std::vector<std::string> expected_names;
        if (c.installed || c.target)
            expected_names.push_back(c.name);
        EXPECT_EQ(files_test::names_in(tmp / "bin"), expected_names) << c.name;
    }
}

TEST(InstallPackagedFile, SymbolicLinksAreNeverFollowed)
{
    TempDir tmp;
    for (const char* d : {"assets", "bin", "elsewhere"})
        std::filesystem::create_directories(tmp / d);
    write_file(tmp / "assets/tool", P12);
    write_file(tmp / "elsewhere/old", T11, 0700);

    // The packaged file itself a link: refused, even though it leads to a good file.
    ASSERT_EQ(::symlink((tmp / "assets/tool").c_str(), (tmp / "assets/linked").c_str()), 0);
    EXPECT_EQ(install(tmp / "bin/linked", tmp / "assets/linked", false, false),
              "Refusing to read packaged symlink " + (tmp / "assets/linked"));
    EXPECT_FALSE(read_file(tmp / "bin/linked"));

    // A target that is a link to an older file: its header is not read through the link, and
    // neither the link nor the file it leads to changes.
    ASSERT_EQ(::symlink((tmp / "elsewhere/old").c_str(), (tmp / "bin/tool").c_str()), 0);
    EXPECT_EQ(install(tmp / "bin/tool", tmp / "assets/tool", false, false),
              "Failed to read target version | Failed to read " + (tmp / "bin/tool") +
                  " | Failed to open file is a symlink");
    EXPECT_TRUE(S_ISLNK(mode_of(tmp / "bin/tool")));
    EXPECT_EQ(read_file(tmp / "elsewhere/old"), T11);
    EXPECT_EQ(mode_of(tmp / "elsewhere/old"), S_IFREG | 0700);

    // A dangling link counts as a missing target: the new file replaces the link itself, and
    // nothing is created where the link pointed.
    ASSERT_EQ(::symlink((tmp / "elsewhere/planted").c_str(), (tmp / "bin/dangling").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(install(tmp / "bin/dangling", tmp / "assets/tool", false, false), "ok");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installed " + (tmp / "bin/dangling") + " (version 1.2)\n");
    EXPECT_EQ(mode_of(tmp / "bin/dangling"), S_IFREG | 0750);
    EXPECT_FALSE(read_file(tmp / "elsewhere/planted"));

    // A link above the target.
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "linkdir").c_str()), 0);
    EXPECT_EQ(install(tmp / "linkdir/new", tmp / "assets/tool", false, false), "path component is a symlink");
    EXPECT_FALSE(read_file(tmp / "elsewhere/new"));
}

TEST(PackagedAssetPath, MapsTheThreeAreasByBareName)
{
    struct Case {
        std::string target;
        std::optional<std::string> packaged;
    } cases[] = {
        {"/usr/bin/example-tool", "/usr/share/zerun/assets/bin/example-tool"},
        {"/usr/sbin/z_admin", "/usr/share/zerun/assets/sbin/z_admin"},
        {"/srv/zerun/scripts/x.sh", "/usr/share/zerun/assets/scripts/x.sh"},
        {"/usr/bin/sub/tool", "/usr/share/zerun/assets/bin/tool"},
        {"//usr/./bin//tool", "/usr/share/zerun/assets/bin/tool"},
        {"/usr/binx/tool", std::nullopt},
        {"/srv/zerun/scriptsX/x.sh", std::nullopt},
        {"/opt/tool", std::nullopt},
        {"usr/bin/tool", std::nullopt},
        {"/usr/bin/..", std::nullopt},
        {"/usr/bin/\xff", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packaged_asset_path(c.target), c.packaged) << c.target;
}
