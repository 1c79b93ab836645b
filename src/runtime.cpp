#include "runtime.hpp"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "error.hpp"

namespace asio = boost::asio;

namespace zerun_server::runtime {

namespace {

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> workers;

    static unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

    Runtime()
    {
        // Writing to a closed pipe or socket gives an error instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        try {
            for (unsigned i = 0; i < worker_count(); ++i)
                workers.emplace_back([this] { io.run(); });
        } catch (const std::exception& e) {
            throw Error(std::string("Failed building the Runtime: ") + e.what());
        }
    }
};

// Never destroyed: workers may still run when the process ends, and the process ends with
// _exit or by returning from main with the runtime still serving detached work.
Runtime& instance()
{
    static Runtime* rt = new Runtime();
    return *rt;
}

} // namespace

asio::io_context& io() { return instance().io; }
asio::any_io_executor executor() { return instance().io.get_executor(); }
// Built on first use: many commands never do blocking work, and starting its threads is a
// noticeable part of a short command's run time.
asio::thread_pool& blocking_pool()
{
    static asio::thread_pool* pool = new asio::thread_pool(std::max(8u, 2 * Runtime::worker_count()));
    return *pool;
}

void block_on_void(Task<void> task)
{
    auto fut = asio::co_spawn(io(), std::move(task), asio::use_future);
    fut.get();
}

void spawn_detached(Task<void> task)
{
    asio::co_spawn(io(), std::move(task), asio::detached);
}

Task<void> blocking_void(std::function<void()> f)
{
    // A named local, not a temporary inside the co_await expression: GCC 12 destroys such a
    // lambda temporary with init-captures twice (a double free once it holds a std::string).
    auto work = [fn = std::move(f)]() -> Task<void> {
        fn();
        co_return;
    };
    co_await asio::co_spawn(blocking_pool().get_executor(), std::move(work), asio::use_awaitable);
}

Task<void> sleep_for_ms(long long milliseconds)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(milliseconds));
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace zerun_server::runtime
