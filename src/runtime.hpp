#pragma once
// The process's one asynchronous runtime: an io_context run by one worker thread per processor,
// and a pool for blocking work (file operations, lock waits, key derivation, HTTPS requests).
// Only this header's light parts are seen by callers; the Asio machinery stays in runtime.cpp
// and in the few modules that do asynchronous I/O themselves.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Starts the task on the runtime without waiting for it; an exception it ends with is dropped.
void spawn_detached(Task<void> task);

namespace detail {

// Where a spawned task leaves its end: set once, read by its handle from any thread.
struct JoinState {
    std::atomic<bool> finished{false};
    std::exception_ptr failure;
    std::mutex mutex;
    std::function<void()> waiter; // resumes a join() that came before the end
};

void start_joinable(Task<void> task, std::shared_ptr<JoinState> state);
Task<void> await_end(std::shared_ptr<JoinState> state);
// Rethrows the task's failure: an Error as it is, anything else (the task crashed or was
// cancelled) as the Error "Task ended abnormally: " and what it was.
void rethrow_failure(const JoinState& state);

template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<std::optional<T>> slot)
{
    slot->emplace(co_await std::move(task));
}

} // namespace detail

// A task started by spawn(): whether it has ended, asked without waiting, and its outcome.
// Dropping the handle leaves the task running.
template <class T>
class JoinHandle {
public:
    bool is_finished() const { return state_->finished.load(std::memory_order_acquire); }

    // The outcome of a finished task: its value, or its failure rethrown (an Error unchanged,
    // any other exception as "Task ended abnormally: ..."). Only once, and only when finished.
    T take()
    {
        detail::rethrow_failure(*state_);
        if constexpr (!std::is_void_v<T>)
            return std::move(**value_);
    }

    // Waits for the end without holding a worker, then take().
    Task<T> join()
    {
        co_await detail::await_end(state_);
        co_return take();
    }

private:
    template <class U>
    friend JoinHandle<U> spawn(Task<U> task);
    struct NoValue {};
    using Slot = std::conditional_t<std::is_void_v<T>, NoValue, std::shared_ptr<std::optional<T>>>;

    std::shared_ptr<detail::JoinState> state_ = std::make_shared<detail::JoinState>();
    [[no_unique_address]] Slot value_{};
};

// Starts the task on the runtime; the handle tells when it has ended and gives its outcome.
template <class T>
JoinHandle<T> spawn(Task<T> task)
{
    JoinHandle<T> handle;
    if constexpr (std::is_void_v<T>) {
        detail::start_joinable(std::move(task), handle.state_);
    } else {
        handle.value_ = std::make_shared<std::optional<T>>();
        detail::start_joinable(detail::store_result(std::move(task), handle.value_), handle.state_);
    }
    return handle;
}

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
