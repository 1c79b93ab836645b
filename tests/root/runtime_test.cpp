// Spawned tasks and their handles, and detached tasks: one that fails must leave a record.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"

using namespace zerun_server;

namespace {

runtime::Task<int> answer_after(long long ms)
{
    co_await runtime::sleep_for_ms(ms);
    co_return 42;
}

runtime::Task<void> fail_with(int kind)
{
    co_await runtime::sleep_for_ms(1);
    if (kind == 0)
        throw Error("step failed");
    throw std::logic_error("boom");
}

} // namespace

TEST(Spawn, HandleTellsTheEndWithoutWaiting)
{
    runtime::JoinHandle<int> h = runtime::spawn(answer_after(150));
    EXPECT_FALSE(h.is_finished());
    EXPECT_EQ(runtime::block_on(h.join()), 42);
    EXPECT_TRUE(h.is_finished());
    // A join after the end returns at once.
    runtime::JoinHandle<int> quick = runtime::spawn(answer_after(0));
    while (!quick.is_finished())
        runtime::block_on(runtime::sleep_for_ms(1));
    EXPECT_EQ(runtime::block_on(quick.join()), 42);
}

TEST(Spawn, FailuresComeBackAsErrors)
{
    struct Case {
        int kind;
        std::string message;
    };
    for (const Case& c : {Case{0, "step failed"}, Case{1, "Task ended abnormally: boom"}}) {
        runtime::JoinHandle<void> h = runtime::spawn(fail_with(c.kind));
        try {
            runtime::block_on(h.join());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_TRUE(h.is_finished());
    }
}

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
