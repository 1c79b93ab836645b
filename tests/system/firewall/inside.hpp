#pragma once
// Firewall tests that run the real iptables tools: the test executable runs itself inside the
// sandbox (private network and mount namespaces), where only the named test runs. The inner test
// first makes sure it is not in the host's network namespace, so no rule ever reaches the host.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/sandbox.hpp"

namespace fw_test {

inline std::string netns_inode(const char* path)
{
    struct stat st {};
    if (::stat(path, &st) != 0)
        return "";
    return std::to_string(st.st_ino);
}

inline std::string self_exe()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Runs one DISABLED_ test of this executable inside the sandbox, telling it the host's network
// namespace so that it can refuse to run there.
inline zerun_test::SandboxRun run_inside(const zerun_test::Sandbox& box, const std::string& test,
                                         std::optional<int> uid = std::nullopt)
{
    std::string script = "export ZERUN_HOST_NETNS=" + netns_inode("/proc/self/ns/net") + "; exec " + self_exe() +
                         " --gtest_also_run_disabled_tests --gtest_color=no --gtest_filter=" + test;
    return box.run(script, uid);
}

inline void require_private_netns()
{
    const char* host = std::getenv("ZERUN_HOST_NETNS");
    ASSERT_NE(host, nullptr) << "this test only runs inside the sandbox";
    ASSERT_NE(std::getenv("ZERUN_SANDBOX"), nullptr) << "this test only runs inside the sandbox";
    std::string self = netns_inode("/proc/self/ns/net");
    ASSERT_FALSE(self.empty());
    ASSERT_NE(self, std::string(host)) << "still in the host's network namespace";
    std::string init = netns_inode("/proc/1/ns/net");
    if (!init.empty()) {
        ASSERT_NE(self, init) << "in the network namespace of PID 1";
    }
}

// Runs a shell script in the current (inner) environment.
inline zerun_test::SandboxRun sh(const std::string& script) { return zerun_test::run_host(script); }

} // namespace fw_test

// Defines an outer test that starts a fresh sandbox, prepares it with `setup` (a statement that
// may use the Sandbox `box`), and runs the body there, as root or as uid.
#define ZERUN_INSIDE_SANDBOX_TEST(Suite, Name, Uid, setup)                                         \
    TEST(Suite, Name)                                                                              \
    {                                                                                              \
        ZERUN_REQUIRE_SANDBOX();                                                                   \
        zerun_test::Sandbox box;                                                                   \
        setup;                                                                                     \
        auto r = fw_test::run_inside(box, #Suite ".DISABLED_InSandbox_" #Name, Uid);               \
        EXPECT_EQ(r.status, 0) << r.out << r.err;                                                  \
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;         \
    }                                                                                              \
    void Suite##_##Name##_body();                                                                  \
    TEST(Suite, DISABLED_InSandbox_##Name)                                                         \
    {                                                                                              \
        ASSERT_NO_FATAL_FAILURE(fw_test::require_private_netns());                                 \
        Suite##_##Name##_body();                                                                   \
    }                                                                                              \
    void Suite##_##Name##_body()

#define FIREWALL_SANDBOX_TEST_AS(Suite, Name, Uid) ZERUN_INSIDE_SANDBOX_TEST(Suite, Name, Uid, (void)box)

#define FIREWALL_SANDBOX_TEST(Suite, Name) FIREWALL_SANDBOX_TEST_AS(Suite, Name, std::nullopt)
