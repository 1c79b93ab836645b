#pragma once
// The process's one asynchronous runtime: an io_context run by one worker thread per processor,
// and a pool for blocking work (file operations, lock waits, key derivation, HTTPS requests).
// Only this header's light parts are seen by callers; the Asio machinery stays in runtime.cpp
// and in the few modules that do asynchronous I/O themselves.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace zerun_server::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Builds the runtime on first use (workers: one per processor). Throws an Error whose message
// begins "Failed building the Runtime" when a thread cannot be started.
boost::asio::io_context& io();
boost::asio::any_io_executor executor();

// Runs the task on the runtime and blocks the calling thread until it ends; its exception, if
// any, is rethrown here. The main body and tests use this; nothing running on a worker may.
void block_on_void(Task<void> task);

template <class T>
T block_on(Task<T> task)
{
    if constexpr (std::is_void_v<T>) {
        block_on_void(std::move(task));
    } else {
        std::optional<T> out;
        block_on_void([](Task<T> t, std::optional<T>& o) -> Task<void> {
            o.emplace(co_await std::move(t));
        }(std::move(task), out));
        return std::move(*out);
    }
}

// Starts the task on the runtime (or the given executor) without waiting for it. An exception it
// ends with is logged at error under the target, so a background loop that dies leaves a record.
void spawn_detached(Task<void> task, std::string target);
void spawn_detached(const boost::asio::any_io_executor& ex, Task<void> task, std::string target);

// Runs f on the blocking pool and resumes the caller on its own executor afterwards; an exception
// thrown by f is rethrown in the caller.
Task<void> blocking_void(std::function<void()> f);

template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await blocking_void(std::function<void()>(std::move(f)));
    } else {
        std::optional<R> out;
        co_await blocking_void([&out, &f] { out.emplace(f()); });
        co_return std::move(*out);
    }
}

// Sleeps without holding a worker.
Task<void> sleep_for_ms(long long milliseconds);

} // namespace zerun_server::runtime
