// The runtime's detached tasks: one that fails must leave a record.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"

using namespace zerun_server;

namespace {

runtime::Task<void> failing()
{
    throw Error("disk gone").context("Daily cycle stopped");
    co_return;
}
runtime::Task<void> finishing() { co_return; }

bool wait_for(const std::function<bool()>& done)
{
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

} // namespace

TEST(Runtime, FailedDetachedTaskIsLoggedAtErrorUnderItsTarget)
{
    zerun_test::LogCapture logs;
    runtime::spawn_detached(finishing(), "zerun_server::test::quiet");
    runtime::spawn_detached(failing(), "zerun_server::test::loop");
    ASSERT_TRUE(wait_for([&] { return !logs->records().empty(); }));
    // The run that ended well left nothing; give it the same time to show up if it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto records = logs->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::error);
    EXPECT_EQ(records[0].target, "zerun_server::test::loop");
    EXPECT_EQ(records[0].message, "Background task failed: Daily cycle stopped");
}
