// scripts/install-deps.sh run by an unprivileged user: with every package there it succeeds
// without apt-get; with one missing it says that installing needs root, and still never calls it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

namespace {

void write_program(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

} // namespace

TEST(InstallDeps, UnprivilegedRunNeedsNoRootWhenNothingIsMissing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the script as another user through setpriv";
    zerun_test::TempDir dir;
    // The script is copied where the unprivileged user can read it (the clone may be root's own).
    std::filesystem::copy_file(std::string(ZERUN_TEST_SOURCE_DIR) + "/../scripts/install-deps.sh",
                               dir / "install-deps.sh");
    std::filesystem::permissions(dir / "install-deps.sh", std::filesystem::perms(0644));
    std::filesystem::create_directory(dir / "bin");
    std::filesystem::permissions(dir / "bin", std::filesystem::perms(0755));
    write_program(dir / "bin/apt-get", "echo apt-get-called >&2\nexit 99\n");
    const std::string run = "setpriv --reuid=65534 --regid=65534 --clear-groups env PATH=" + dir.path() +
                            "/bin:/usr/bin:/bin bash " + (dir / "install-deps.sh");

    auto present = zerun_test::run_host(run);
    EXPECT_EQ(present.status, 0) << present.err;
    EXPECT_EQ(present.err.find("apt-get-called"), std::string::npos) << present.err;

    write_program(dir / "bin/dpkg-query", "exit 1\n"); // every package reads as missing
    auto missing = zerun_test::run_host(run);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("install-deps.sh must run as root to install: g++ ", 0), 0u) << missing.err;
    EXPECT_EQ(missing.err.find("apt-get-called"), std::string::npos) << missing.err;
}
