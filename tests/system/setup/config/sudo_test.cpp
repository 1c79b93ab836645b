// Sudo drop-ins: the exact contents, the directory and file modes, the name rule, and, inside the
// sandbox, visudo's check before the replacement and sudo's own view of the rules in force.

#include <gtest/gtest.h>

#include <sys/statfs.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/config/sudo.hpp"

#include "inside.hpp"
#include "scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::sudo;
using zerun_server::runtime::block_on;
namespace fs = std::filesystem;

namespace {

std::uint32_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> temp_files(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("."))
            out.push_back(e.path().string());
    return out;
}

} // namespace

TEST(SudoersContent, ExactBytes)
{
    EXPECT_EQ(DEFAULTS_CONTENT.size(), 91u);
    EXPECT_EQ(admin_content("deploy"), "deploy ALL=(ALL) NOPASSWD:ALL\n");
}

ZERUN_SANDBOX_TEST(SudoSandbox, DropInsValidatedInForceAndAlways0440, .overlay_usr = true,
                   .prepare = setup_test::fake_systemctl)
{
    const std::string dir(SUDOERS_DIR);
    ASSERT_EQ(zerun_test::run_host("useradd -M -d /tmp/deploy -s /bin/bash deploy").status, 0);
    ::chmod(dir.c_str(), 0755);
    // A world-writable leftover would be ignored by sudo if its mode were kept.
    setup_test::spit(dir + "/zerun-defaults", "old\n");
    ::chmod((dir + "/zerun-defaults").c_str(), 0666);

    block_on(configure_sudoers("deploy"));
    EXPECT_EQ(setup_test::slurp(dir + "/zerun-defaults"), DEFAULTS_CONTENT);
    EXPECT_EQ(setup_test::slurp(dir + "/zerun-admin"), "deploy ALL=(ALL) NOPASSWD:ALL\n");
    EXPECT_EQ(mode_of(dir + "/zerun-defaults"), 0440u);
    EXPECT_EQ(mode_of(dir + "/zerun-admin"), 0440u);
    EXPECT_EQ(mode_of(dir), 0750u);
    EXPECT_TRUE(temp_files(dir).empty());

    auto r = zerun_test::run_host("sudo -l -U deploy 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("log_host, log_year, logfile=/var/log/sudo.log"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(ALL) NOPASSWD: ALL"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("world writable"), std::string::npos) << r.out;
    auto check = zerun_test::run_host("visudo -c 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;

    // Root as administrator: only the defaults; the earlier zerun-admin stays as it was.
    fs::remove(dir + "/zerun-defaults");
    block_on(configure_sudoers("root"));
    EXPECT_EQ(setup_test::slurp(dir + "/zerun-defaults"), DEFAULTS_CONTENT);
    EXPECT_EQ(setup_test::slurp(dir + "/zerun-admin"), "deploy ALL=(ALL) NOPASSWD:ALL\n");

    // Refused names: nothing is written for the administrator.
    fs::remove(dir + "/zerun-admin");
    EXPECT_EQ(zerun_test::outcome_of([] { block_on(configure_sudoers("ALL")); }), "Administrator name ALL is reserved in sudoers");
    EXPECT_EQ(zerun_test::outcome_of([] { block_on(configure_sudoers("de ploy")); }), "Admin username contains unsupported characters");
    EXPECT_FALSE(fs::exists(dir + "/zerun-admin"));

    // visudo refusing the file: the target keeps its content, the temporary file is gone.
    setup_test::spit(dir + "/zerun-admin", "deploy ALL=(ALL) NOPASSWD:ALL\n");
    std::string bad = zerun_test::outcome_of([&] { block_on(install_sudoers_file(dir + "/zerun-admin", "deploy ALL=(ALL NOPASSWD\n")); });
    EXPECT_EQ(bad.substr(0, 34), "Sudoers validation failed / Comman") << bad;
    EXPECT_EQ(setup_test::slurp(dir + "/zerun-admin"), "deploy ALL=(ALL) NOPASSWD:ALL\n");
    EXPECT_TRUE(temp_files(dir).empty());

    // visudo missing: the same.
    {
        // The runner completes PATH with the system directories, so visudo is hidden in the
        // sandbox's own /usr layer instead.
        const std::string visudo = "/usr/sbin/visudo";
        ASSERT_TRUE(fs::exists(visudo));
        struct statfs usr_fs {};
        ASSERT_EQ(::statfs("/usr/sbin", &usr_fs), 0);
        ASSERT_EQ(static_cast<long>(usr_fs.f_type), 0x794c7630L) << "/usr/sbin is not the sandbox's overlay";
        fs::rename(visudo, visudo + ".hidden");
        std::string missing = zerun_test::outcome_of([&] { block_on(configure_sudoers("deploy")); });
        fs::rename(visudo + ".hidden", visudo);
        EXPECT_EQ(missing.substr(0, 25), "Sudoers validation failed") << missing;
        EXPECT_EQ(setup_test::slurp(dir + "/zerun-defaults"), DEFAULTS_CONTENT);
        EXPECT_TRUE(temp_files(dir).empty());
    }

    // A missing directory is created 0750 and owned by root.
    fs::remove_all(dir);
    block_on(configure_sudoers("deploy"));
    EXPECT_EQ(mode_of(dir), 0750u);
    EXPECT_EQ(setup_test::slurp(dir + "/zerun-admin"), "deploy ALL=(ALL) NOPASSWD:ALL\n");
    auto again = zerun_test::run_host("sudo -l -U deploy 2>&1");
    EXPECT_NE(again.out.find("(ALL) NOPASSWD: ALL"), std::string::npos) << again.out;
}
