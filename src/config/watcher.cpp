/*
 * Turns inotify events on the configuration file's directory into calls of the reload function, on
 * a thread of its own. The constructor opens the stop channel and starts the thread; the watch
 * exists before the thread starts, or with a delay is set up by the thread itself. Each raw event
 * is translated, filtered by kind and path, then reloaded at once or held until the debounce
 * window has passed. Debounce state is local to the loop, while the descriptors are members shared
 * with stop(), which signals through an eventfd and joins before closing them.
 */
#include "config/watcher.hpp"

#include "tools/files/path.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "tools/text.hpp"

namespace zerun_server::config::watcher {

namespace {

constexpr std::string_view TARGET = "zerun_server::config::watcher";

// The directory whose entries are watched: the file's parent, or the path itself when it has
// none.
std::string watch_target(const std::string& config_path)
{
    std::optional<std::string> parent = tools::files::path::parent(config_path);
    // When the file itself is watched, its events carry no name, so event_from_inotify reports the
    // watched path, which still matches config_path.
    return parent && !parent->empty() ? *parent : config_path;
}

Event event_from_inotify(const inotify_event& ev, const std::string& watched)
{
    Event out;
    // The kernel pads the name with NUL bytes and counts them in len, so the string is built up to
    // the first NUL rather than from len bytes. A len of 0 means the event concerns the watched
    // object itself.
    std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    std::string path = name.empty() ? watched : tools::files::path::join(watched, name);
    const std::uint32_t m = ev.mask;
    // An overflow record belongs to no particular file, so paths stays empty; is_config_event
    // accepts it by need_rescan before it looks at paths.
    if (m & IN_Q_OVERFLOW) {
        out.kind = EventKind::other;
        out.need_rescan = true;
        return out;
    }
    out.paths.push_back(std::move(path));
    if (m & IN_CREATE) {
        out.kind = EventKind::create;
    } else if (m & IN_DELETE) {
        out.kind = EventKind::remove;
    } else if (m & IN_MODIFY) {
        out.kind = EventKind::modify;
        out.modify = ModifyKind::data;
    } else if (m & (IN_MOVED_FROM | IN_MOVED_TO)) {
        // A file replaced by a rename arrives here as IN_MOVED_TO under its final name, and counts
        // as a change of the configuration.
        out.kind = EventKind::modify;
        out.modify = ModifyKind::name;
    } else if (m & IN_ATTRIB) {
        out.kind = EventKind::modify;
        out.modify = ModifyKind::metadata;
    } else if (m & (IN_OPEN | IN_ACCESS | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
        // IN_CLOSE_WRITE causes no reload: the writes before it were already reported as
        // IN_MODIFY.
        out.kind = EventKind::access;
    } else {
        // The watched directory itself went away, moved or was unmounted.
        out.kind = EventKind::other;
    }
    return out;
}

} // namespace

std::string kind_text(const Event& event)
{
    switch (event.kind) {
    case EventKind::create:
        return "Create";
    case EventKind::remove:
        return "Remove";
    case EventKind::access:
        return "Access";
    case EventKind::other:
        return event.need_rescan ? "Other(Rescan)" : "Other";
    case EventKind::unspecified:
        return "Any";
    case EventKind::modify:
        switch (event.modify) {
        case ModifyKind::data:
            return "Modify(Data)";
        case ModifyKind::metadata:
            return "Modify(Metadata)";
        case ModifyKind::name:
            return "Modify(Name)";
        case ModifyKind::other:
            return "Modify(Other)";
        case ModifyKind::unspecified:
            return "Modify(Any)";
        }
    }
    return "Any";
}

std::string paths_text(const Event& event)
{
    return tools::text::quote_list(event.paths);
}

bool same_path(std::string_view a, std::string_view b) { return tools::files::path::same(a, b); }

bool is_config_event(const Event& event, std::string_view config_path)
{
    // After lost events nobody can tell whether the file was among them, so it is read again.
    if (event.need_rescan)
        return true;
    bool names_config = false;
    for (const auto& p : event.paths)
        if (same_path(p, config_path))
            names_config = true;
    if (!names_config)
        return false;
    switch (event.kind) {
    case EventKind::create:
    case EventKind::remove:
        return true;
    case EventKind::modify:
        // A change of mode or owner leaves the text as it was. An unspecified modification still
        // passes, so doubt leads to a reload.
        return event.modify != ModifyKind::metadata;
    default:
        return false;
    }
}

ConfigWatcher::ConfigWatcher(std::string config_path, std::function<bool()> reload,
                             std::chrono::milliseconds delay)
    : config_path_(std::move(config_path)), reload_(std::move(reload)), delay_(delay)
{
    const std::string dir = watch_target(config_path_);
    if (delay_.count() > 0) {
        // What inotify_add_watch would refuse at once (a missing directory above all), refused
        // here as well; the watch itself comes later.
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0)
            throw Error::os(errno).context(fmt::format("Failed to watch {}", dir));
        // A regular file is accepted because watch_target gives the file itself when the path has
        // no parent.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            throw Error::os(ENOTDIR).context(fmt::format("Failed to watch {}", dir));
        // Taken before the constructor returns, so a caller that loads the file afterwards has any
        // later change detected against this state.
        initial_state_ = file_state(config_path_);
    } else {
        // With the watch in place before the caller's first load, a change made during that load
        // is queued and not lost.
        start_watch(dir);
    }
    // Non-blocking, so that stop_requested can ask without waiting. It must exist before the
    // thread starts, since the thread reads it first.
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_)
        throw Error::os(errno).context("Failed to create config watcher");
    try {
        // dir is captured by value because the local ends with the constructor while the thread
        // still uses it.
        thread_ = std::thread([this, dir] { config_watcher_thread(dir); });
        ::pthread_setname_np(thread_.native_handle(), "config-watcher");
    } catch (const std::system_error& e) {
        throw Error(e.what()).context("Failed to start config watcher thread");
    }
}

void ConfigWatcher::start_watch(const std::string& dir)
{
    tools::sys::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd)
        throw Error::os(errno).context("Failed to create config watcher");
    // IN_OPEN, IN_ACCESS and IN_CLOSE_NOWRITE are left out, so the reload's own reading of the
    // file queues no events.
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(fd.get(), dir.c_str(), mask) < 0)
        throw Error::os(errno).context(fmt::format("Failed to watch {}", dir));
    // Handed over only once the watch is added: after a failure inotify_fd_ stays empty, which is
    // what the delayed start tests to try again.
    inotify_fd_ = std::move(fd);
}

// Uses lstat, so for a symbolic link the link is compared and not its target. A path that can't be
// examined gives the default state with present false, so appearing and vanishing both count as
// differences. ctime is included, which makes this wider than the event filter: a change of mode
// alone also differs.
ConfigWatcher::FileState ConfigWatcher::file_state(const std::string& path)
{
    FileState out;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return out;
    out.present = true;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    out.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return out;
}

ConfigWatcher::~ConfigWatcher()
{
    // An exception leaving a destructor would end the process, so a failed join is swallowed here;
    // callers who need to know call stop() themselves.
    try {
        stop();
    } catch (...) {
    }
}

void ConfigWatcher::stop()
{
    if (thread_.joinable()) {
        // An eventfd takes exactly eight bytes, added to its counter; the non-zero counter wakes a
        // poll in either wait.
        const std::uint64_t one = 1;
        // A failed wake-up is only a lost shortcut: the thread would still not see it, so there
        // is nothing better to do than to wait for the join.
        [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
        try {
            thread_.join();
        } catch (const std::system_error& e) {
            thread_.detach();
            close_fds();
            throw Error(e.what()).context("Failed to join config watcher thread");
        }
    }
    // Closed after the join, because the thread polls both descriptors until it ends.
    close_fds();
}

void ConfigWatcher::close_fds()
{
    inotify_fd_.reset();
    stop_fd_.reset();
}

bool ConfigWatcher::wait_for_stop(std::chrono::milliseconds limit)
{
    // A fixed end time keeps interrupted polls from stretching the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stop_requested())
            return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{stop_fd_.get(), POLLIN, 0};
        // A signal only leads to another round. Any other poll error ends the wait as if the time
        // had passed.
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
    }
}

bool ConfigWatcher::stop_requested()
{
    std::uint64_t value = 0;
    // Reading resets the counter to zero, so one stop is reported once: after a write of 1 the
    // first call gives true and the next finds nothing. A caller that gets true must therefore
    // return.
    return ::read(stop_fd_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value) && value > 0;
}

void ConfigWatcher::config_watcher_thread(const std::string& watched)
{
    // Nothing may leave the thread (that would end the process): a failure inside the loop is a
    // watcher error, and the loop starts again with the configuration it had.
    for (;;) {
        try {
            // A normal return means stop. After an exception the next run starts without a
            // debounce window or pending reload, but keeps an inotify descriptor already opened
            // and so skips the delayed start.
            run_config_watcher(watched);
            return;
        } catch (...) {
            try {
                try {
                    // Rethrown to recover the exception's type for the message.
                    throw;
                } catch (const std::exception& e) {
                    ZLOG_WARN(TARGET, "Config watcher error: {}", e.what());
                } catch (...) {
                    ZLOG_WARN(TARGET, "Config watcher error: unknown exception");
                }
            } catch (...) {
                // Not even the record could be written (out of memory): the loop goes on.
            }
        }
        ::usleep(static_cast<useconds_t>(RECEIVE_TIMEOUT.count()) * 1000);
    }
}

void ConfigWatcher::run_config_watcher(const std::string& watched)
{
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> last_success;
    bool pending = false;
    // Aligned because the events are read in place through a cast, and far larger than one event
    // with the longest file name, which a read must have room for.
    alignas(inotify_event) char buffer[16 * 1024];

    // The window counts from the start of a successful reload, not its end. A failed one leaves
    // last_success alone and isn't repeated until another event arrives.
    auto try_reload = [&](clock::time_point started) {
        pending = false;
        if (reload_())
            last_success = started;
    };

    auto handle = [&](const Event& event) {
        if (!is_config_event(event, config_path_))
            return;
        ZLOG_DEBUG(TARGET, "Config watcher accepted event kind={} paths={}", kind_text(event), paths_text(event));
        const auto now = clock::now();
        // With a reload started at 0 ms, an event at 100 ms is held back, while one at 250 ms
        // reloads at once.
        if (last_success && now - *last_success < DEBOUNCE_INTERVAL) {
            ZLOG_DEBUG(TARGET, "Config watcher skipped reload due to debounce kind={} paths={}",
                       kind_text(event), paths_text(event));
            // Not dropped: the file may have changed again after the reload that opened the
            // window, so it is read once more when the window has passed.
            pending = true;
            return;
        }
        try_reload(now);
    };

    if (!inotify_fd_) {
        if (wait_for_stop(delay_))
            return;
        // Attempts repeat every 200 ms, so only the first failure is logged.
        bool warned = false;
        while (!inotify_fd_) {
            try {
                // The watch comes before the comparison below: a change between the two is still
                // reported as an event.
                start_watch(watched);
            } catch (const Error& e) {
                if (!warned)
                    ZLOG_WARN(TARGET, "Config watcher error: {}", e);
                warned = true;
                if (wait_for_stop(RECEIVE_TIMEOUT))
                    return;
            }
        }
        // A change made before the watch existed sent no event: found by comparing the file.
        if (file_state(config_path_) != initial_state_)
            try_reload(clock::now());
    }

    for (;;) {
        if (stop_requested())
            return;

        auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(RECEIVE_TIMEOUT);
        if (pending && last_success) {
            // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of spinning on zero
            // timeouts.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*last_success + DEBOUNCE_INTERVAL -
                                                                           clock::now());
            // For an event 100 ms into the window, 150 ms are left and replace the usual 200. A
            // window already over gives a negative rest, raised to 0 because poll takes a negative
            // timeout as endless.
            timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, left));
        }
        pollfd fds[2] = {{stop_fd_.get(), POLLIN, 0}, {inotify_fd_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
        // An interrupted poll passes on to the pending check below without looking at revents.
        if (ready < 0 && errno != EINTR) {
            ZLOG_WARN(TARGET, "Config watcher error: {}", Error::os(errno));
            ::usleep(static_cast<useconds_t>(RECEIVE_TIMEOUT.count()) * 1000);
            continue;
        }
        if (ready > 0 && (fds[0].revents & POLLIN))
            return;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            // Reads until the queue is empty, which the non-blocking descriptor reports as EAGAIN.
            for (;;) {
                const ssize_t n = ::read(inotify_fd_.get(), buffer, sizeof buffer);
                if (n < 0) {
                    if (errno != EAGAIN && errno != EINTR)
                        ZLOG_WARN(TARGET, "Config watcher error: {}", Error::os(errno));
                    break;
                }
                if (n == 0)
                    break;
                for (ssize_t off = 0; off < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                    handle(event_from_inotify(*ev, watched));
                    // Events vary in length: len covers the name with its padding, so this lands
                    // on the next header.
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
        }
        // Checked after the queue is drained: if an event there already reloaded, pending is clear
        // and the file isn't read twice.
        if (pending && last_success && clock::now() - *last_success >= DEBOUNCE_INTERVAL)
            try_reload(clock::now());
    }
}

} // namespace zerun_server::config::watcher
