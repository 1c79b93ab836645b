#pragma once
// The process's one asynchronous runtime: workers started as work arrives (each an event loop run
// by one thread, at most one per processor), and a pool for blocking work (file operations, lock
// waits, key derivation, HTTPS requests). Only this header's light parts are seen by callers; the
// Asio machinery stays in runtime.cpp and in the few modules that do asynchronous I/O themselves.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

// The runtime is a set of workers, up to one per processor, each an event loop of its own run by
// one thread. Workers are started as work arrives: a command that does its work in sequence runs
// on the first worker alone, the service starts another for each connection while every started
// one is busy. A task stays on the worker it was started on, so its steps never cross threads
// and no thread is woken for another's work.

// Starts the first worker on first use. Throws an Error whose message begins "Failed building the
// Runtime" when its thread cannot be started.
boost::asio::io_context& io();

// Builds the runtime with the calling thread (the process's main thread) as the one that runs the
// first worker's loop: block_on called on it runs the loop there until its task has ended, so the
// main body and what it spawns run on the main thread, and between such calls that worker waits.
// Called once, before anything else uses the runtime; throws like io().
void build_on_main_thread();
// The executor of the worker the caller runs on, or of the first worker for callers outside the
// runtime (the main thread, the blocking pool).
boost::asio::any_io_executor executor();

// The upper bound of workers: one per processor.
unsigned max_workers();
// Workers started so far (for tests and benchmarks).
unsigned started_workers();

// A worker chosen for a long-lived piece of work (a connection): a started worker that holds
// none, else a new one while fewer than max_workers() run, else the one holding the fewest. The
// first worker, which runs the main body and what it spawns, is chosen only when it is the only
// one there may be. The lease counts as held until it is destroyed.
class WorkerLease {
public:
    WorkerLease();
    ~WorkerLease();
    WorkerLease(WorkerLease&& other) noexcept;
    WorkerLease& operator=(WorkerLease&&) = delete;
    WorkerLease(const WorkerLease&) = delete;
    WorkerLease& operator=(const WorkerLease&) = delete;

    boost::asio::any_io_executor executor() const;

private:
    unsigned index_;
    bool held_;
};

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

// Starts the task on the caller's worker (the first one for callers outside the runtime), or on
// the given executor, without waiting for it. An exception it ends with is logged at error under
// the target, so a background loop that dies leaves a record.
void spawn_detached(Task<void> task, std::string target);
void spawn_detached(const boost::asio::any_io_executor& ex, Task<void> task, std::string target);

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
