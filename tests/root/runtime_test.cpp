#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "runtime.hpp"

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
        }());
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
