/*
 * Spawns a program, moves data through its pipes with coroutines under a deadline, and returns its
 * standard output as text or throws an Error. The run_command variants prepare options and end in
 * execute_command, while run_direct is a separate path that returns a DirectRun. Detached readers
 * and a stdin writer share their results with the run through shared_ptr states and announce their
 * end on a done channel. The parent has to close its copies of the child's pipe ends before
 * waiting, or end of file would not arrive. A mutex-guarded table holds the variables meant for
 * children.
 */
#include "tools/command/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tools/command/process.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace zerun_server::tools::command {

EnvPairs apt_env()
{
    EnvPairs env;
    for (const auto& [k, v] : APT_ENV)
        env.emplace_back(std::string(k), std::string(v));
    return env;
}

// ---- Child environment -----------------------------------------------------------------------

namespace {

// The mutex guards entries, which holds a name at most once because set_child_environment replaces
// an existing one.
struct ChildEnvironment {
    std::mutex mutex;
    EnvPairs entries;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
ChildEnvironment& child_env_table()
{
    static ChildEnvironment table;
    return table;
}

} // namespace

void set_child_environment(std::string name, std::string value)
{
    // The explicit length 2 matters: built from the bare literal, the view would stop at the NUL
    // and the search would look for '=' alone.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
        throw Error(ErrorKind::invalid_input, fmt::format("Invalid environment variable name \"{}\"", name));
    if (value.find('\0') != std::string::npos)
        throw Error(ErrorKind::invalid_input, fmt::format("Invalid value for environment variable {}", name));
    auto& table = child_env_table();
    std::lock_guard lock(table.mutex);
    // Replacing in place keeps the position of the first setting, so setting A, B and then A again
    // still lists A before B.
    for (auto& [n, v] : table.entries) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    table.entries.emplace_back(std::move(name), std::move(value));
}

// A name that is not in the table is ignored without an error.
void clear_child_environment(std::string_view name)
{
    auto& table = child_env_table();
    std::lock_guard lock(table.mutex);
    std::erase_if(table.entries, [&](const auto& entry) { return entry.first == name; });
}

EnvPairs child_environment()
{
    auto& table = child_env_table();
    std::lock_guard lock(table.mutex);
    // The copy is made while the lock is still held, so the caller can walk it freely and later
    // changes to the table do not reach it.
    return table.entries;
}

std::vector<std::string> args_of(std::initializer_list<std::string_view> list)
{
    std::vector<std::string> out;
    for (auto a : list)
        out.emplace_back(a);
    return out;
}

// ---- Running ---------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

using sys::UniqueFd;

// Owns both ends, so whatever has not been released is closed on any exit from the scope,
// exceptions included.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// O_CLOEXEC keeps these ends out of other programs started at the same time. One of them holding a
// write end would delay end of file for this run's reader.
void make_pipe(Pipe& p, bool large = false)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Error::os(errno);
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    // A larger pipe lets a fast writer run ahead of the reader instead of waking it every 64 KiB.
    // Best effort: the system limit may be lower.
    if (large)
        ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
}

// One output reader: what it retained so far, how it ended, and a channel that says it ended.
struct ReaderState {
    // Capacity 1 lets the reader post its end before anyone waits, without the message being lost.
    // There is a single message, so wait_done can succeed just once per state.
    explicit ReaderState(const asio::any_io_executor& ex) : done(ex, 1) {}
    std::mutex mutex;
    CapturedOutput output;
    bool finished = false;
    std::optional<Error> io_error;      // reading the pipe or writing the copy file failed
    std::optional<Error> task_failure;  // the reader ended by an unexpected exception
    DoneChannel done;

    // Takes the lock because the reader may still be adding output, and returns a copy that stays
    // fixed.
    CapturedOutput snapshot()
    {
        std::lock_guard lock(mutex);
        return output;
    }
};

// Reads one pipe to its end in chunks of CAPTURE_CHUNK bytes. The reader waits for readiness
// and then drains what the pipe holds with plain non-blocking reads, so a fast writer costs one
// wake-up per pipe-full rather than one per chunk.
asio::awaitable<void> capture_stream(std::shared_ptr<ReaderState> state, int pipe_fd,
                                     std::shared_ptr<UniqueFd> copy_file)
{
    // The coroutine is spawned detached, so an escaping exception would reach nobody and the
    // waiters would sit until their deadline. It is stored in the state instead, and the code
    // after the block still announces the end.
    try {
        // The descriptor object takes ownership of pipe_fd and closes it on leaving the try block,
        // before the done message is sent.
        asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, pipe_fd);
        pipe.non_blocking(true);
        std::vector<char> chunk(CAPTURE_CHUNK);
        bool open = true;
        while (open) {
            ssize_t n = ::read(pipe_fd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // The pipe is empty but a write end is still open. The coroutine suspends until
                // there is data or a hang-up, then goes back to the read to find out which.
                if (errno == EAGAIN) {
                    auto [ec] = co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
                    if (ec) {
                        std::lock_guard lock(state->mutex);
                        state->io_error = Error::os(ec.value());
                        break;
                    }
                    continue;
                }
                std::lock_guard lock(state->mutex);
                state->io_error = Error::os(errno);
                break;
            }
            // A read of zero bytes means that no process holds the write end any more.
            if (n == 0)
                break;
            const auto len = static_cast<std::size_t>(n);
            {
                // The lock covers just the push and is released before the copy and before the
                // next suspension, so a snapshot does not wait for file writes.
                std::lock_guard lock(state->mutex);
                state->output.push(std::string_view(chunk.data(), len));
            }
            // The chunk is retained before it is copied, so a failed copy still leaves it in the
            // captured output. The failure ends the loop, which closes the pipe; a child that goes
            // on writing then gets SIGPIPE or EPIPE.
            if (copy_file && copy_file->valid()) {
                try {
                    sys::write_all(copy_file->get(), std::string_view(chunk.data(), len));
                } catch (const Error& e) {
                    std::lock_guard lock(state->mutex);
                    state->io_error = e;
                    open = false;
                }
            }
        }
    } catch (const std::exception& e) {
        std::lock_guard lock(state->mutex);
        state->task_failure = Error(e.what());
    }
    {
        std::lock_guard lock(state->mutex);
        state->finished = true;
    }
    // Sent last, after the results are stored and the lock is released, so whoever receives it
    // finds the output and errors settled. try_send does not suspend.
    state->done.try_send(boost::system::error_code{});
}

struct WriterState {
    explicit WriterState(const asio::any_io_executor& ex) : done(ex, 1) {}
    std::optional<Error> error;
    DoneChannel done;
};

// The input is taken by value because the write runs across suspensions and needs the bytes to
// live in this coroutine's frame. Leaving the try block closes the pipe, which is the child's end
// of input; an empty input just closes it.
asio::awaitable<void> feed_stdin(std::shared_ptr<WriterState> state, int pipe_fd, std::string input)
{
    try {
        asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, pipe_fd);
        if (!input.empty()) {
            auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
            // A child that exits or closes its stdin early shows up here as a broken pipe. It is
            // stored rather than thrown, since the exit status decides first whether it matters.
            if (ec)
                state->error = Error::os(ec.value());
            else if (n < input.size())
                state->error = Error("failed to write whole buffer");
        }
    } catch (const std::exception& e) {
        state->error = Error(e.what());
    }
    state->done.try_send(boost::system::error_code{});
}

// Waits on a done channel until the deadline; true when it delivered.
asio::awaitable<bool> wait_done(DoneChannel& done, Clock::time_point deadline)
{
    // Most runs end with the readers already finished: take that without a timer.
    bool ready = false;
    done.try_receive([&](boost::system::error_code) { ready = true; });
    if (ready)
        co_return true;
    // The two waits race and the loser is cancelled. as_tuple turns errors into values, so
    // whichever completes first ends the race; index 0 is the channel, index 1 the timer.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    auto which = co_await (done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return which.index() == 0;
}

// Collects one reader after a time-out: its output, or nothing when it cannot be had in time.
asio::awaitable<std::optional<CapturedOutput>> collect_output_after_timeout(ReaderState& state)
{
    // The run's own deadline has already passed, so each stream gets a fresh bound of 2 seconds.
    // The two streams are collected one after the other, which makes 4 seconds at worst.
    bool delivered = co_await wait_done(state.done, Clock::now() + std::chrono::seconds(OUTPUT_COLLECT_TIMEOUT_SECS));
    if (!delivered) {
        ZLOG_DEBUG(RUNNER_TARGET, "Timed out while collecting command output after timeout");
        co_return std::nullopt;
    }
    std::lock_guard lock(state.mutex);
    if (state.io_error) {
        ZLOG_DEBUG(RUNNER_TARGET, "Failed to read command output after timeout: {}", state.io_error->message());
        co_return std::nullopt;
    }
    if (state.task_failure) {
        ZLOG_DEBUG(RUNNER_TARGET, "Failed to join command output task after timeout: {}",
                   state.task_failure->message());
        co_return std::nullopt;
    }
    co_return state.output;
}

// The output of a reader after the child exited, waiting for it at most until the deadline.
asio::awaitable<CapturedOutput> collect_after_exit(ReaderState& state, Clock::time_point deadline,
                                                   std::string_view stream_name, const std::string& cmd,
                                                   bool must_be_complete)
{
    // An undelivered reader may still be running, so the lock is taken before either branch
    // touches the state. Output that must be complete turns a missed deadline into an error;
    // otherwise the partial output is returned.
    bool delivered = co_await wait_done(state.done, deadline);
    std::lock_guard lock(state.mutex);
    if (!delivered) {
        // A descendant keeps the pipe open: the run ends with what was retained so far.
        ZLOG_DEBUG(RUNNER_TARGET, "Stopped waiting for command {} of {} after it exited", stream_name, cmd);
        if (must_be_complete)
            throw Error(fmt::format("output still open after the command exited"))
                .context(fmt::format("Failed to read command {}", stream_name));
        co_return state.output;
    }
    // Reader errors are thrown even though the child has exited, because the output would
    // otherwise pass for the whole.
    if (state.task_failure)
        throw state.task_failure->context(fmt::format("Failed to read command {}", stream_name));
    if (state.io_error)
        throw *state.io_error;
    co_return state.output;
}

// Order of the run: pipes, spawn, closing the child's ends, readers and writer, wait for the exit,
// collection, and then the verdict on status and input. The options are taken by value so that
// they live in the coroutine frame for the whole run.
asio::awaitable<std::string> execute_command(CommandOptions options, std::shared_ptr<UniqueFd> copy_file)
{
    const std::string cmd = describe_command(options.program, options.args);
    // Holds a view and a reference into options, so program and args must not be moved from or
    // changed below; just the input is moved out.
    const CommandRef ref{options.program, options.args};
    ZLOG_DEBUG(RUNNER_TARGET, "Executing command: {}", cmd);

    auto ex = co_await asio::this_coro::executor;
    Pipe out_pipe, err_pipe, in_pipe;
    try {
        make_pipe(out_pipe, true);
        make_pipe(err_pipe);
        // Without input the pipe stays unopened and -1 is passed to the spawn in place of a
        // descriptor.
        if (options.input)
            make_pipe(in_pipe);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to spawn command: {}", cmd));
    }

    std::optional<process::Child> child;
    try {
        child.emplace(process::Child::spawn(
            options, process::SpawnFds{options.input ? in_pipe.read.get() : -1, out_pipe.write.get(), err_pipe.write.get()}));
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to spawn command: {}", cmd));
    }
    // Only the child holds the write ends now, so end of file comes when it (and any descendant
    // that inherited them) is done.
    out_pipe.write.reset();
    err_pipe.write.reset();
    // With the parent's read end closed, writing to a child that has gone fails with a broken pipe
    // instead of filling a pipe nobody reads.
    in_pipe.read.reset();

    // The time limit starts before the input is written; the input is written while the outputs
    // are read, so a child that writes before it reads cannot stall the run.
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeout_secs);

    // Shared ownership is needed because the readers are detached: when a descendant keeps a pipe
    // open, a reader can go on after this coroutine has returned or thrown.
    auto out_state = std::make_shared<ReaderState>(ex);
    auto err_state = std::make_shared<ReaderState>(ex);
    // release() hands the bare descriptor to the coroutine, which closes it; keeping it in the
    // Pipe as well would close it twice. The copy file goes to the stdout reader alone.
    asio::co_spawn(ex, capture_stream(out_state, out_pipe.read.release(), copy_file), asio::detached);
    asio::co_spawn(ex, capture_stream(err_state, err_pipe.read.release(), nullptr), asio::detached);

    std::shared_ptr<WriterState> writer;
    if (options.input) {
        writer = std::make_shared<WriterState>(ex);
        asio::co_spawn(ex, feed_stdin(writer, in_pipe.write.release(), std::move(*options.input)), asio::detached);
    }

    std::optional<ExitStatus> status;
    try {
        // Time already spent counts against the limit: with 30 seconds and 5 ms gone, 29995 ms are
        // left. A deadline already passed is clamped to zero rather than giving a negative wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        status = co_await child->wait(std::max(left, std::chrono::milliseconds(0)));
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to wait for command: {}", cmd));
    }

    // No status means the limit ran out. Termination is awaited before collection, since the
    // readers reach end of file when the processes holding the write ends are gone.
    if (!status) {
        co_await process::terminate_after_timeout(*child, ref, options.timeout_secs);
        auto out = co_await collect_output_after_timeout(*out_state);
        auto err = co_await collect_output_after_timeout(*err_state);
        throw Error(ErrorKind::timed_out, report_command_timeout(ref, out, err));
    }

    // After the exit, the readers get what is left of the time limit, and never less than the
    // collection bound, so output written just before a late exit is not lost.
    const auto collect_deadline =
        std::max(deadline, Clock::now() + std::chrono::seconds(OUTPUT_COLLECT_TIMEOUT_SECS));
    std::optional<Error> input_error;
    if (writer) {
        // The writer and both readers share one deadline, so their waits do not add up. With a
        // limit of 30 seconds, an exit at 29.5 s gives a deadline of 31.5 s, and an exit at 5 s
        // leaves it at 30 s.
        co_await wait_done(writer->done, collect_deadline);
        input_error = writer->error;
    }
    // A copy file makes completeness mandatory for stdout. Collection comes before the status
    // check, so a failed copy is reported as itself and not as the signal death that closing the
    // pipe may have caused.
    CapturedOutput out = co_await collect_after_exit(*out_state, collect_deadline, "stdout", cmd, copy_file != nullptr);
    CapturedOutput err = co_await collect_after_exit(*err_state, collect_deadline, "stderr", cmd, false);

    // The status goes before input_error: a child that fails early often leaves a broken pipe
    // behind, and its own failure explains more.
    if (!status->success())
        throw Error(report_command_failure(ref, options.level, *status, out, err));
    if (input_error) {
        // The child ended well but did not take all of its input: the input did not arrive.
        throw input_error->context(fmt::format("Failed to write stdin for command: {}", cmd));
    }
    // The returned text is then just the retained tail; a copy file still has the full output.
    if (out.truncated())
        ZLOG_DEBUG(RUNNER_TARGET, "Command output truncated for {}", cmd);
    co_return text::from_utf8_lossy(out.bytes());
}

} // namespace

// Has no failure report and does not judge the status: a non-zero exit comes back in the result.
// Errors from the pipes and the spawn leave as they are, without added context.
Task<DirectRun> run_direct(std::string program, std::vector<std::string> args, std::uint64_t limit_secs)
{
    auto ex = co_await asio::this_coro::executor;
    CommandOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.input = std::string(); // a probe reads nothing
    Pipe out_pipe, err_pipe, in_pipe;
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    make_pipe(in_pipe);
    process::Child child = process::Child::spawn(
        options, process::SpawnFds{in_pipe.read.get(), out_pipe.write.get(), err_pipe.write.get()});
    out_pipe.write.reset();
    err_pipe.write.reset();
    in_pipe.read.reset();
    // The child's stdin has no writer left, so its first read gives end of file at once.
    in_pipe.write.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(limit_secs);
    auto out_state = std::make_shared<ReaderState>(ex);
    auto err_state = std::make_shared<ReaderState>(ex);
    asio::co_spawn(ex, capture_stream(out_state, out_pipe.read.release(), nullptr), asio::detached);
    asio::co_spawn(ex, capture_stream(err_state, err_pipe.read.release(), nullptr), asio::detached);

    DirectRun result;
    // The exit and the two readers are measured against the same deadline, so the limit covers the
    // whole probe and not each step.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<ExitStatus> status = co_await child.wait(std::max(left, std::chrono::milliseconds(0)));
    // The wait covers the output too: a descendant holding the pipes counts as not finished.
    bool finished = status && co_await wait_done(out_state->done, deadline) && co_await wait_done(err_state->done, deadline);
    if (!finished) {
        result.timed_out = true;
        // The leader is still running. It is signalled by itself as well, because the group signal
        // may throw and the wait that follows has no limit; that wait then reaps it.
        if (!child.reaped()) {
            try {
                child.signal_group(SIGKILL);
            } catch (const Error&) {
            }
            child.signal_self(SIGKILL);
            co_await child.wait(std::nullopt);
        } else if (child.group_alive()) {
            // The leader has already been reaped but members of its group remain, for instance a
            // background process holding a pipe. They are killed, and there is no leader left to
            // wait for.
            try {
                child.signal_group(SIGKILL);
            } catch (const Error&) {
            }
        }
        // Just timed_out is set here: the status stays unknown, and out and err stay empty even if
        // something was captured.
        co_return result;
    }
    result.status = *status;
    // Both done messages have arrived by now, so the readers add nothing more and the snapshots
    // are final.
    result.out = text::from_utf8_lossy(out_state->snapshot().bytes());
    result.err = text::from_utf8_lossy(err_state->snapshot().bytes());
    co_return result;
}

namespace {

// Leaves env, input and working_dir absent; callers that need one set it afterwards.
CommandOptions make_options(log::Level level, std::string program, std::vector<std::string> args,
                            std::uint64_t timeout_secs)
{
    CommandOptions o;
    o.level = level;
    o.program = std::move(program);
    o.args = std::move(args);
    o.timeout_secs = timeout_secs;
    return o;
}

} // namespace

Task<std::string> run_command_with_options(CommandOptions options)
{
    co_return co_await execute_command(std::move(options), nullptr);
}

Task<std::string> run_command(std::string program, std::vector<std::string> args, std::uint64_t timeout_secs)
{
    co_return co_await execute_command(make_options(log::Level::error, std::move(program), std::move(args), timeout_secs),
                                       nullptr);
}

// The debug level applies to the records of a failed exit status. The error is thrown as for
// run_command, and a time-out is logged at the same levels for both.
Task<std::string> run_command_quiet(std::string program, std::vector<std::string> args, std::uint64_t timeout_secs)
{
    co_return co_await execute_command(make_options(log::Level::debug, std::move(program), std::move(args), timeout_secs),
                                       nullptr);
}

Task<std::string> run_command_noninteractive(std::string program, std::vector<std::string> args,
                                             std::uint64_t timeout_secs)
{
    auto o = make_options(log::Level::error, std::move(program), std::move(args), timeout_secs);
    o.env = apt_env();
    // Present but empty, so the child gets end of file at once where it would otherwise read the
    // process's own standard input.
    o.input = std::string();
    co_return co_await execute_command(std::move(o), nullptr);
}

Task<std::string> run_command_with_stdin(std::string program, std::vector<std::string> args, std::string input,
                                         std::uint64_t timeout_secs)
{
    auto o = make_options(log::Level::error, std::move(program), std::move(args), timeout_secs);
    // If the child exits with success without taking all of this input, the run still fails.
    o.input = std::move(input);
    co_return co_await execute_command(std::move(o), nullptr);
}

Task<void> run_command_to_fd(std::string program, std::vector<std::string> args, int fd,
                             std::uint64_t timeout_secs)
{
    // A descriptor of our own, so the reader may outlive nothing the caller owns.
    auto file = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file->valid())
        throw Error::os(errno).context("Failed to duplicate the output descriptor");
    // The duplicate shares its file offset with the caller's descriptor, which therefore stands
    // after the copied bytes when the run ends. The returned text is dropped, as the file holds
    // the output.
    co_await execute_command(make_options(log::Level::error, std::move(program), std::move(args), timeout_secs), file);
}

namespace {

// The access flag, O_WRONLY or O_RDWR, is the one difference between the two public functions that
// call this.
Task<UniqueFd> run_into_file(std::string program, std::vector<std::string> args, std::string path,
                             std::uint64_t timeout_secs, std::uint32_t mode, int access)
{
    // O_NOFOLLOW makes the open fail on a symbolic link in the last component. Truncation happens
    // before the program starts, so a failed run leaves the file empty or partly written. The mask
    // keeps the permission bits: 0100644 becomes 0644.
    UniqueFd file(::open(path.c_str(), access | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!file.valid())
        throw Error::os(errno).context(fmt::format("Failed to open {}", path));
    co_await run_command_to_fd(std::move(program), std::move(args), file.get(), timeout_secs);
    // By descriptor: the path may have been swapped for a link while the program ran.
    try {
        // The mode given to open is cut by the umask and has no effect on a file that already
        // exists. With umask 022 a requested 0666 is created as 0644, and this call makes it 0666.
        // A failed command throws earlier and does not get here.
        sys::fchmod(file.get(), static_cast<mode_t>(mode & 07777));
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to set permissions on {}", path));
    }
    // The offset stands at the end of what was written, so a caller who wants to read the file has
    // to seek back first.
    co_return std::move(file);
}

} // namespace

Task<void> run_command_to_file(std::string program, std::vector<std::string> args, std::string path,
                               std::uint64_t timeout_secs, std::uint32_t mode)
{
    // The returned descriptor is discarded, which closes the file before the caller resumes.
    co_await run_into_file(std::move(program), std::move(args), std::move(path), timeout_secs, mode, O_WRONLY);
}

Task<UniqueFd> run_command_into_file(std::string program, std::vector<std::string> args, std::string path,
                                     std::uint64_t timeout_secs, std::uint32_t mode)
{
    // Opened with O_RDWR because the caller gets this same descriptor to read from.
    co_return co_await run_into_file(std::move(program), std::move(args), std::move(path), timeout_secs, mode, O_RDWR);
}

} // namespace zerun_server::tools::command
