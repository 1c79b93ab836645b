#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/sandbox.hpp"

using zerun_test::Sandbox;

TEST(Sandbox, WritesStayInsideAndFakesComeFirst)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    box.add_recording_fake("systemctl", "fake answer\n", 3);
    auto r = box.run("set -e; mkdir -p /etc/zerun && echo x > /etc/zerun/probe; "
                     "echo y > /var/log/probe; test -d /run/sandbox/bin; "
                     "ip -o link | grep -c . ; systemctl is-active foo || echo status=$?");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1\n"), std::string::npos) << r.out; // only lo
    EXPECT_NE(r.out.find("fake answer\nstatus=3"), std::string::npos) << r.out;
    EXPECT_EQ(box.calls("systemctl"), "is-active foo\n");
    EXPECT_FALSE(std::ifstream("/etc/zerun/probe").good());
    EXPECT_FALSE(std::ifstream("/var/log/probe").good());
    // What one run wrote to /etc is seen by the next run of the same sandbox.
    EXPECT_EQ(box.run("cat /etc/zerun/probe").out, "x\n");
}

TEST(Sandbox, UnprivilegedUserIsReallyUnprivileged)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    auto r = box.run("id -u; touch /etc/forbidden 2>/dev/null && echo wrote || echo refused", 65534);
    EXPECT_EQ(r.out, "65534\nrefused\n") << r.err;
}

TEST(Sandbox, NothingStartedInsideOutlivesTheRun)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // A daemon that leaves its session and its parent, as a service would.
    const std::string marker = "zerun-sandbox-orphan-" + std::to_string(::getpid());
    const std::string find = "pgrep -f '^" + marker + " '";
    auto r = box.run("setsid bash -c 'exec -a " + marker + " sleep 300' </dev/null >/dev/null 2>&1 & sleep 0.2; " +
                     find + " >/dev/null && echo started");
    EXPECT_EQ(r.out, "started\n") << r.err;
    // Gone on the host as soon as the run has ended (killed here if not, so no test leaves it).
    auto host = zerun_test::run_host("sleep 0.2; " + find + " || true");
    EXPECT_EQ(host.out, "");
    if (!host.out.empty())
        zerun_test::run_host("kill -KILL " + host.out);
}

TEST(Sandbox, StateAndKeptTreesMayLieBelowVar)
{
    ZERUN_REQUIRE_SANDBOX();
    // Directories of this test's own below /var/tmp, removed afterwards.
    char state_tmpl[] = "/var/tmp/zerun-sandbox-state-XXXXXX";
    char keep_tmpl[] = "/var/tmp/zerun-sandbox-keep-XXXXXX";
    ASSERT_NE(mkdtemp(state_tmpl), nullptr);
    ASSERT_NE(mkdtemp(keep_tmpl), nullptr);
    const std::string state = state_tmpl, keep = keep_tmpl;
    auto r = zerun_test::run_host("'" + std::string(ZERUN_TEST_SOURCE_DIR) + "/support/sandbox.sh' --state " + state +
                                  " --keep " + keep + " -- bash -c 'set -e; echo inside > " + keep +
                                  "/written; echo v > /var/lib/zerun-sandbox-probe; cat /var/lib/zerun-sandbox-probe; "
                                  "test -d /run/sandbox/bin && echo state'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "v\nstate\n") << r.err;
    // The kept tree is the real one: what was written there is on the host. The overlay's write
    // is not.
    std::ifstream written(keep + "/written");
    std::string line;
    std::getline(written, line);
    EXPECT_EQ(line, "inside");
    EXPECT_FALSE(std::ifstream("/var/lib/zerun-sandbox-probe").good());
    std::filesystem::remove_all(state);
    std::filesystem::remove_all(keep);
}
