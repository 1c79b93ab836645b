#include <gtest/gtest.h>

#include <fstream>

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
