#include "runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <csignal>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "error.hpp"
#include "log.hpp"

namespace asio = boost::asio;

namespace zerun_server::runtime {

namespace {

struct Worker {
    // One thread runs each loop; posts from other threads (block_on, the blocking pool) still
    // take its lock, which the hint 1 keeps.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::atomic<unsigned> leases{0};
};

// Descriptors each worker's loop holds from its start: epoll, its wake-up and its timer.
constexpr std::size_t WORKER_DESCRIPTORS = 3;

// Whether one more worker still leaves a quarter of the descriptor limit free. Workers are never
// stopped, so descriptors they take are lost for good to connections, child processes and log
// files; when descriptors are short, the running workers share the work instead.
bool descriptors_to_spare()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return true;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return errno != EMFILE && errno != ENFILE;
    std::size_t open = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++open;
    ::closedir(dir);
    const auto limit = static_cast<std::size_t>(rl.rlim_cur);
    return open + WORKER_DESCRIPTORS + limit / 4 <= limit; // the count includes the listing's own
}

// The worker whose loop the calling thread runs, if any.
thread_local Worker* current_worker = nullptr;

// Set before the runtime is built when the main thread itself runs the first worker's loop.
std::atomic<bool> first_on_main{false};

class Runtime {
public:
    static unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

    Runtime() : max_(worker_count()), workers_(new std::atomic<Worker*>[max_])
    {
        // Writing to a closed pipe or socket gives an error instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        for (unsigned i = 0; i < max_; ++i)
            workers_[i].store(nullptr, std::memory_order_relaxed);
        try {
            if (first_on_main.load(std::memory_order_acquire)) {
                // No thread of its own: the main thread runs this loop inside block_on.
                auto* worker = new Worker();
                current_worker = worker;
                main_thread_ = std::this_thread::get_id();
                workers_[0].store(worker, std::memory_order_release);
                started_.store(1, std::memory_order_release);
            } else {
                start_worker();
            }
        } catch (const std::exception& e) {
            throw Error(std::string("Failed building the Runtime: ") + e.what());
        }
    }

    // Whether the calling thread is the main thread that runs the first worker's loop.
    bool runs_first_here() const
    {
        return first_on_main.load(std::memory_order_relaxed) && std::this_thread::get_id() == main_thread_;
    }

    Worker& first() { return *workers_[0].load(std::memory_order_acquire); }
    Worker& at(unsigned i) { return *workers_[i].load(std::memory_order_acquire); }
    unsigned max() const { return max_; }
    unsigned started() const { return started_.load(std::memory_order_acquire); }

    // The worker for a new lease (see WorkerLease).
    unsigned choose()
    {
        std::lock_guard lock(mutex_);
        const unsigned n = started();
        if (max_ == 1)
            return 0;
        for (unsigned i = 1; i < n; ++i)
            if (at(i).leases.load(std::memory_order_relaxed) == 0)
                return i;
        if (n < max_ && std::chrono::steady_clock::now() >= next_descriptor_check_) {
            if (!descriptors_to_spare()) {
                // Listing the descriptors costs a walk over all of them: while they are short,
                // a new connection is not the moment to look again.
                next_descriptor_check_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            } else {
                try {
                    return start_worker();
                } catch (const std::exception&) {
                    // No thread or no descriptors to be had: share one of those that run.
                }
            }
        }
        if (n == 1)
            return 0;
        unsigned best = 1;
        for (unsigned i = 2; i < n; ++i)
            if (at(i).leases.load(std::memory_order_relaxed) < at(best).leases.load(std::memory_order_relaxed))
                best = i;
        return best;
    }

private:
    // Starts the next worker and gives its index; throws when its thread cannot be started.
    unsigned start_worker()
    {
        const unsigned index = started();
        auto* worker = new Worker();
        try {
            // The loop's descriptors (epoll, its wake-up and timer descriptors) are made by the
            // first timer or socket on it. Made here, running out of descriptors is a worker that
            // cannot be started, which the runtime copes with, not an error thrown at whoever
            // first uses it (such as the service's accept loop, handing a connection to it).
            { asio::steady_timer first_timer(worker->io); }
            std::thread([worker] {
                current_worker = worker;
                worker->io.run();
            }).detach();
        } catch (...) {
            delete worker;
            throw;
        }
        workers_[index].store(worker, std::memory_order_release);
        started_.store(index + 1, std::memory_order_release);
        return index;
    }

    const unsigned max_;
    std::thread::id main_thread_;
    // Never freed, like the workers: they may still run when the process ends.
    std::atomic<Worker*>* workers_;
    std::atomic<unsigned> started_{0};
    std::mutex mutex_;
    // Guarded by mutex_.
    std::chrono::steady_clock::time_point next_descriptor_check_{};
};

// Never destroyed: workers may still run when the process ends, and the process ends with
// _exit or by returning from main with the runtime still serving detached work.
Runtime& instance()
{
    static Runtime* rt = new Runtime();
    return *rt;
}

} // namespace

asio::io_context& io() { return instance().first().io; }

void build_on_main_thread()
{
    first_on_main.store(true, std::memory_order_release);
    (void)instance();
}

asio::any_io_executor executor()
{
    if (Worker* w = current_worker)
        return w->io.get_executor();
    return instance().first().io.get_executor();
}

unsigned max_workers() { return instance().max(); }
unsigned started_workers() { return instance().started(); }

WorkerLease::WorkerLease() : index_(instance().choose()), held_(true)
{
    instance().at(index_).leases.fetch_add(1, std::memory_order_relaxed);
}

WorkerLease::~WorkerLease()
{
    if (held_)
        instance().at(index_).leases.fetch_sub(1, std::memory_order_relaxed);
}

WorkerLease::WorkerLease(WorkerLease&& other) noexcept : index_(other.index_), held_(other.held_)
{
    other.held_ = false;
}

asio::any_io_executor WorkerLease::executor() const { return instance().at(index_).io.get_executor(); }

namespace {

// The pool for blocking work. Threads are started as work arrives (one whenever no idle thread is
// left for a queued job), up to a bound, and then stay: a short command that does one blocking
// job pays for one thread, not for a pool of dozens.
class BlockingPool {
public:
    explicit BlockingPool(unsigned max_threads) : max_threads_(max_threads) {}

    void submit(std::function<void()> job)
    {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(job));
        if (idle_ < queue_.size() && threads_ < max_threads_) {
            ++threads_;
            lock.unlock();
            std::thread([this] { work(); }).detach();
            return;
        }
        lock.unlock();
        ready_.notify_one();
    }

private:
    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (queue_.empty()) {
                ++idle_;
                ready_.wait(lock);
                --idle_;
            }
            std::function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const unsigned max_threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    unsigned threads_ = 0;
};

BlockingPool& blocking_pool()
{
    static BlockingPool* pool = new BlockingPool(std::max(64u, 4 * Runtime::worker_count()));
    return *pool;
}

} // namespace

void block_on_void(Task<void> task)
{
    Runtime& rt = instance();
    if (!rt.runs_first_here()) {
        auto fut = asio::co_spawn(io(), std::move(task), asio::use_future);
        fut.get();
        return;
    }
    // The main thread runs the first worker's loop until the task has ended: no thread is
    // woken to start the task, and none to report its end.
    asio::io_context& loop = rt.first().io;
    std::exception_ptr failure;
    bool ended = false;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        ended = true;
        loop.stop();
    });
    while (!ended) {
        loop.restart();
        loop.run();
    }
    // What the task left queued runs on the next call.
    loop.restart();
    if (failure)
        std::rethrow_exception(failure);
}

void spawn_detached(Task<void> task, std::string target)
{
    // On the caller's own worker: a task started from a task shares its loop, so handing it over
    // wakes no other thread.
    spawn_detached(executor(), std::move(task), std::move(target));
}

void spawn_detached(const asio::any_io_executor& ex, Task<void> task, std::string target)
{
    asio::co_spawn(ex, std::move(task), [target = std::move(target)](std::exception_ptr failure) {
        if (failure)
            ZLOG_ERROR(target, "Background task failed: {}", to_error(failure));
    });
}

namespace detail {

void start_joinable(Task<void> task, std::shared_ptr<JoinState> state)
{
    asio::co_spawn(io(), std::move(task), [state](std::exception_ptr failure) {
        std::function<void()> waiter;
        {
            std::lock_guard lock(state->mutex);
            state->failure = failure;
            state->finished.store(true, std::memory_order_release);
            waiter = std::move(state->waiter);
        }
        if (waiter)
            waiter();
    });
}

Task<void> await_end(std::shared_ptr<JoinState> state)
{
    if (state->finished.load(std::memory_order_acquire))
        co_return;
    // Only reference captures: state lives in this coroutine's frame until it resumes.
    auto initiate = [&state](auto handler) {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto resume = [shared] {
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared]() mutable { std::move (*shared)(); });
        };
        std::unique_lock lock(state->mutex);
        if (state->finished.load(std::memory_order_acquire)) {
            lock.unlock();
            resume();
            return;
        }
        state->waiter = std::move(resume);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

void rethrow_failure(const JoinState& state)
{
    if (!state.failure)
        return;
    try {
        std::rethrow_exception(state.failure);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(std::string("Task ended abnormally: ") + e.what());
    } catch (...) {
        throw Error("Task ended abnormally: unknown exception");
    }
}

} // namespace detail

Task<void> blocking_void(std::function<void()> f)
{
    std::exception_ptr failure;
    // The job runs on the pool; its completion is posted back to the awaiting coroutine's own
    // executor. Only reference captures here: f and failure live in this coroutine's frame until
    // it resumes.
    auto initiate = [&f, &failure](auto handler) {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        blocking_pool().submit([shared, &f, &failure] {
            try {
                f();
            } catch (...) {
                failure = std::current_exception();
            }
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared]() mutable { std::move (*shared)(); });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> sleep_for_ms(long long milliseconds)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(milliseconds));
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace zerun_server::runtime
