#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"

namespace runtime = zerun_server::runtime;

namespace {

// The thread that runs work posted to the executor.
std::thread::id thread_of(const boost::asio::any_io_executor& ex)
{
    std::promise<std::thread::id> id;
    boost::asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

} // namespace

TEST(Runtime, TasksStartedFromATaskStayOnItsWorker)
{
    // The body and what it spawns run on one thread, so handing work over wakes no other one.
    std::promise<std::thread::id> spawned;
    const std::thread::id body = runtime::block_on([&]() -> runtime::Task<std::thread::id> {
        runtime::spawn_detached([&]() -> runtime::Task<void> {
            spawned.set_value(std::this_thread::get_id());
            co_return;
        }(), "zerun_server::test");
        co_return std::this_thread::get_id();
    }());
    EXPECT_EQ(spawned.get_future().get(), body);
    EXPECT_NE(body, std::this_thread::get_id());
    EXPECT_EQ(thread_of(runtime::executor()), body);
}

TEST(Runtime, LeasesTakeIdleWorkersFirstAndNeverMoreThanOnePerProcessor)
{
    const unsigned max = runtime::max_workers();
    if (max < 3)
        GTEST_SKIP() << "needs at least three processors";
    const std::thread::id first = thread_of(runtime::executor());
    {
        // While free workers remain, each lease gets one of its own, never the first worker.
        std::deque<runtime::WorkerLease> held;
        std::set<std::thread::id> threads;
        for (unsigned i = 0; i + 1 < max; ++i) {
            held.emplace_back();
            threads.insert(thread_of(held.back().executor()));
        }
        EXPECT_EQ(threads.size(), max - 1);
        EXPECT_EQ(threads.count(first), 0u);
        EXPECT_LE(runtime::started_workers(), max);

        {
            // All are busy: the next lease shares one of them; no worker beyond the bound starts.
            runtime::WorkerLease extra;
            EXPECT_EQ(threads.count(thread_of(extra.executor())), 1u);
            EXPECT_EQ(runtime::started_workers(), max);
        }

        // A lease given back makes its worker the idle one the next lease takes.
        const std::thread::id freed = thread_of(held.front().executor());
        held.pop_front();
        runtime::WorkerLease again;
        EXPECT_EQ(thread_of(again.executor()), freed);
    }
    EXPECT_EQ(runtime::started_workers(), max);
}

namespace {

// Run in a process of its own (the runtime is built once per process): the process's main body
// runs on the main thread inside the runtime, which starts no worker thread for it.
void main_thread_body()
{
    runtime::build_on_main_thread();
    const std::thread::id main = std::this_thread::get_id();
    std::thread::id body, spawned, after_pool, after_sleep;
    runtime::block_on([&]() -> runtime::Task<void> {
        body = std::this_thread::get_id();
        auto handle = runtime::spawn([&]() -> runtime::Task<void> {
            spawned = std::this_thread::get_id();
            co_return;
        }());
        co_await handle.join();
        co_await runtime::run_blocking([] {});
        after_pool = std::this_thread::get_id();
        co_await runtime::sleep_for_ms(1);
        after_sleep = std::this_thread::get_id();
    }());
    if (body != main || spawned != main || after_pool != main || after_sleep != main)
        std::_Exit(2);
    if (runtime::started_workers() != 1)
        std::_Exit(3);
    // The loop is entered again by the next call, and a failure comes out of it.
    bool failed = false;
    try {
        runtime::block_on([]() -> runtime::Task<void> {
            co_await runtime::sleep_for_ms(1);
            throw std::runtime_error("body failed");
        }());
    } catch (const std::runtime_error&) {
        failed = true;
    }
    std::_Exit(failed ? 0 : 4);
}

zerun_server::runtime::Task<void> failing()
{
    throw zerun_server::Error("disk gone").context("Daily cycle stopped");
    co_return;
}

zerun_server::runtime::Task<void> finishing() { co_return; }

bool wait_for(const std::function<bool()>& done)
{
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

} // namespace

TEST(RuntimeDeathTest, MainBodyRunsOnTheMainThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(main_thread_body(), testing::ExitedWithCode(0), "");
}

// A detached task that fails leaves a record at error under its target; one that ends well none.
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
    EXPECT_EQ(records[0].level, zerun_server::log::Level::error);
    EXPECT_EQ(records[0].target, "zerun_server::test::loop");
    EXPECT_EQ(records[0].message, "Background task failed: Daily cycle stopped");
}
