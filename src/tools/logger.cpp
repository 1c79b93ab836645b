#include "tools/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <re2/re2.h>

#include "error.hpp"
#include "tools/files/mod.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::logger {

std::atomic<bool> DEBUG_LOG_FORMAT{false};

using log::Level;
using sys_clock = std::chrono::system_clock;

// ---- Level specification -----------------------------------------------------------------

struct LogSpecBuilder {
    static void set_default(LogSpec& s, Level l) { s.default_ = l; }
    static void add_module(LogSpec& s, std::string path, Level l)
    {
        for (auto& m : s.modules_)
            if (m.path == path) {
                m.level = l;
                return;
            }
        s.modules_.push_back({std::move(path), l});
    }
    static void finish(LogSpec& s)
    {
        std::stable_sort(s.modules_.begin(), s.modules_.end(),
                         [](const LogSpec::Module& a, const LogSpec::Module& b) { return a.path.size() > b.path.size(); });
    }
    static void set_filter(LogSpec& s, std::shared_ptr<const re2::RE2> re) { s.filter_ = std::move(re); }
};

LogSpec::LogSpec() = default;
LogSpec::~LogSpec() = default;
LogSpec::LogSpec(const LogSpec&) = default;
LogSpec& LogSpec::operator=(const LogSpec&) = default;
LogSpec::LogSpec(LogSpec&&) noexcept = default;
LogSpec& LogSpec::operator=(LogSpec&&) noexcept = default;

bool LogSpec::enabled(Level level, std::string_view target) const noexcept
{
    if (level == Level::off)
        return false;
    Level limit = default_;
    for (const auto& m : modules_) {
        if (target.substr(0, m.path.size()) == m.path) {
            limit = m.level;
            break;
        }
    }
    return static_cast<int>(level) <= static_cast<int>(limit);
}

bool LogSpec::message_matches(std::string_view message) const
{
    return !filter_ || re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *filter_);
}

Level LogSpec::max_level() const noexcept
{
    Level out = default_;
    for (const auto& m : modules_)
        out = std::max(out, m.level);
    return out;
}

namespace {

std::optional<Level> parse_level(std::string_view text)
{
    const std::string lower = text::ascii_lower(text);
    if (lower == "off")
        return Level::off;
    if (lower == "error")
        return Level::error;
    if (lower == "warn")
        return Level::warn;
    if (lower == "info")
        return Level::info;
    if (lower == "debug")
        return Level::debug;
    if (lower == "trace")
        return Level::trace;
    return std::nullopt;
}

bool has_whitespace(std::string_view utf8)
{
    for (char32_t cp : text::code_points(utf8))
        if (text::is_unicode_space(cp))
            return true;
    return false;
}

std::vector<std::string_view> split(std::string_view s, char sep) { return text::split_at(s, sep); }

} // namespace

ParsedLogSpec parse_log_spec(std::string_view raw)
{
    ParsedLogSpec out;
    const std::string spec = text::from_utf8_lossy(raw);
    const auto slash = split(spec, '/');
    if (slash.size() > 2) {
        out.errors.push_back(fmt::format("invalid log spec '{}' (too many '/'s), ignoring it", spec));
        return out;
    }
    auto whitespace_error = [&](const std::string& part) {
        out.errors.push_back(fmt::format("ignoring invalid part in log spec '{}' (contains a whitespace)", part));
    };
    for (std::string_view raw_part : split(slash[0], ',')) {
        const std::string part = text::trim_unicode(raw_part);
        if (part.empty())
            continue;
        const auto pieces = split(part, '=');
        if (pieces.size() == 1) {
            const std::string name = text::trim_unicode(pieces[0]);
            if (has_whitespace(name)) {
                whitespace_error(name);
                continue;
            }
            if (auto level = parse_level(name))
                LogSpecBuilder::set_default(out.spec, *level);
            else
                LogSpecBuilder::add_module(out.spec, name, Level::trace);
        } else if (pieces.size() == 2) {
            const std::string name = text::trim_unicode(pieces[0]);
            const std::string level_text = text::trim_unicode(pieces[1]);
            if (has_whitespace(name)) {
                whitespace_error(name);
                continue;
            }
            if (level_text.empty()) {
                LogSpecBuilder::add_module(out.spec, name, Level::trace);
            } else if (auto level = parse_level(level_text)) {
                LogSpecBuilder::add_module(out.spec, name, *level);
            } else {
                out.errors.push_back(fmt::format("unknown level filter: {}", level_text));
            }
        } else {
            out.errors.push_back(fmt::format("invalid part in log spec '{}', ignoring it", part));
        }
    }
    if (slash.size() == 2) {
        re2::RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_shared<const re2::RE2>(re2::StringPiece(slash[1].data(), slash[1].size()), options);
        if (re->ok())
            LogSpecBuilder::set_filter(out.spec, std::move(re));
        else
            out.errors.push_back(fmt::format("invalid regex filter - {}", re->error()));
    }
    LogSpecBuilder::finish(out.spec);
    return out;
}

LogSpec parse_log_spec_or_throw(std::string_view text)
{
    ParsedLogSpec parsed = parse_log_spec(text);
    if (!parsed.errors.empty())
        throw Error(fmt::format("Failed to parse log specification: {}", fmt::join(parsed.errors, "; ")));
    return std::move(parsed.spec);
}

// ---- Lines -------------------------------------------------------------------------------

namespace {

std::string local_stamp(sys_clock::time_point time)
{
    const std::time_t t = sys_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf, n);
}

// The message as one line: everything a viewer or terminal may take for the end of a line is a
// blank, so no message can start a line of its own that looks like a record (line feed, carriage
// return, vertical tab, form feed, and in UTF-8 NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR).
void append_one_line(std::string& out, std::string_view message)
{
    out.reserve(out.size() + message.size());
    const std::size_t n = message.size();
    std::size_t done = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        std::size_t len = 0;
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f')
            len = 1;
        else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(message[i + 1]) == 0x85)
            len = 2;
        else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(message[i + 2]) == 0xA8 || static_cast<unsigned char>(message[i + 2]) == 0xA9))
            len = 3;
        if (len == 0)
            continue;
        out.append(message.substr(done, i - done));
        out.push_back(' ');
        i += len - 1;
        done = i + 1;
    }
    out.append(message.substr(done));
}

// What follows the time stamp on a line: " [LEVEL] ", the target in the debug format, the
// message as one line.
void append_after_stamp(std::string& out, Level level, std::string_view target, std::string_view message,
                        bool debug_format)
{
    out.append(" [");
    out.append(log::level_name(level));
    out.append("] ");
    if (debug_format) {
        out.append(target);
        out.append(": ");
    }
    append_one_line(out, message);
}

void append_line(std::string& out, std::string_view stamp, Level level, std::string_view target,
                 std::string_view message, bool debug_format)
{
    out.append(stamp);
    append_after_stamp(out, level, target, message, debug_format);
}

} // namespace

void format_log_line(std::string& out, sys_clock::time_point time, Level level, std::string_view target,
                     std::string_view message, bool debug_format)
{
    append_line(out, local_stamp(time), level, target, message, debug_format);
}

void format_log_line(std::string& out, sys_clock::time_point time, Level level, std::string_view target,
                     std::string_view message)
{
    format_log_line(out, time, level, target, message, DEBUG_LOG_FORMAT.load(std::memory_order_relaxed));
}

Level custom_entry_level(std::string_view level_text)
{
    // Lower-casing beyond ASCII cannot produce any of these keys, so ASCII is enough here.
    const std::string t = text::ascii_lower(level_text);
    if (t == "critical" || t == "error" || t == "c" || t == "e")
        return Level::error;
    if (t == "warning" || t == "w")
        return Level::warn;
    if (t == "debug" || t == "d")
        return Level::debug;
    return Level::info;
}

void log_custom_entry(std::string_view level_text, std::string_view caller, std::string_view message)
{
    ZLOG(custom_entry_level(level_text), TARGET, "{}: {}", caller, message);
}

// ---- Files -------------------------------------------------------------------------------

namespace {

const std::string CURRENT_NAME = fmt::format("{}.{}", LOG_BASE_NAME, LOG_SUFFIX);

struct Day {
    int year = 0, month = 0, day = 0;
    std::string text() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }
};

Day local_day(sys_clock::time_point time)
{
    const std::time_t t = sys_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return Day{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// The local midnight that ends the day.
sys_clock::time_point end_of_day(const Day& d)
{
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day + 1;
    tm.tm_isdst = -1;
    const std::time_t t = ::mktime(&tm);
    return sys_clock::from_time_t(t);
}

bool digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD" at the start of a text.
std::optional<Day> parse_day(std::string_view s)
{
    if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) ||
        !digits(s.substr(8, 2)))
        return std::nullopt;
    Day d{std::stoi(std::string(s.substr(0, 4))), std::stoi(std::string(s.substr(5, 2))),
          std::stoi(std::string(s.substr(8, 2)))};
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31)
        return std::nullopt;
    return d;
}

// The day the file's records belong to: the time stamp of its last line. Wall-clock time is what
// the lines carry, so this holds where the file's own modification time would not (a clock set
// by hand, a file copied in).
std::optional<Day> last_line_day(int fd, off_t size)
{
    if (size <= 0)
        return std::nullopt;
    const off_t len = std::min<off_t>(size, 4096);
    std::string tail(static_cast<std::size_t>(len), '\0');
    const ssize_t n = ::pread(fd, tail.data(), tail.size(), size - len);
    if (n <= 0)
        return std::nullopt;
    tail.resize(static_cast<std::size_t>(n));
    while (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    const std::size_t nl = tail.rfind('\n');
    if (nl == std::string::npos && len < size)
        return std::nullopt; // the last line is longer than the tail read
    return parse_day(nl == std::string::npos ? std::string_view(tail) : std::string_view(tail).substr(nl + 1));
}

// Whether the file ends in bytes after its last line feed that nobody is still writing: a line
// left unfinished by a writer that was killed. Another process's line that is being written at
// this moment looks the same for a few microseconds (the size grows while the write copies), so
// a recent unfinished end is looked at again before it counts as left over.
bool ends_unfinished(int fd)
{
    off_t first_size = -1;
    for (int look = 0; look < 10; ++look) {
        if (look > 0)
            ::usleep(1000);
        struct stat st {};
        char last = '\n';
        if (::fstat(fd, &st) != 0 || st.st_size == 0 || ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n')
            return false;
        if (look == 0) {
            first_size = st.st_size;
            if (st.st_mtime + 2 < ::time(nullptr))
                return true; // unchanged for a while: nobody is at it
        } else if (st.st_size != first_size) {
            return false; // someone is writing: the line is theirs to end
        }
    }
    return true;
}

void report(std::string_view what, int err)
{
    const std::string text = fmt::format("zerun-server: {}: {}\n", what, os_error_text(err));
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// A rotated file's name and what orders it: its day, then its number within the day.
struct RotatedName {
    std::string name;
    std::string day;
    unsigned long number = 0;
};

std::optional<RotatedName> parse_rotated(std::string_view name)
{
    const std::string prefix = fmt::format("{}.", LOG_BASE_NAME);
    const std::string suffix = fmt::format(".{}", LOG_SUFFIX);
    if (name.size() < prefix.size() + 10 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!parse_day(middle))
        return std::nullopt;
    RotatedName out{std::string(name), std::string(middle.substr(0, 10)), 0};
    std::string_view rest = middle.substr(10);
    if (!rest.empty()) {
        if (rest[0] != '.' || !digits(rest.substr(1)) || rest.size() > 10)
            return std::nullopt;
        out.number = std::stoul(std::string(rest.substr(1)));
    }
    return out;
}

// The rotated files in the directory, in no particular order.
std::vector<RotatedName> list_rotated(int dir_fd)
{
    std::vector<RotatedName> rotated;
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return rotated;
    if (DIR* dir = ::fdopendir(fd)) {
        while (dirent* entry = ::readdir(dir))
            if (auto r = parse_rotated(entry->d_name))
                rotated.push_back(std::move(*r));
        ::closedir(dir);
    } else {
        ::close(fd);
    }
    return rotated;
}

// Moves from to to in the directory, never replacing an existing file.
int rename_noreplace(int dir_fd, const char* from, const char* to)
{
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: a hard link refuses an existing name just the same.
    if (::linkat(dir_fd, from, dir_fd, to, 0) != 0)
        return errno;
    if (::unlinkat(dir_fd, from, 0) != 0)
        return errno;
    return 0;
}

} // namespace

FileLogger::FileLogger(FileLoggerOptions options) : options_(std::move(options))
{
    if (!options_.clock)
        options_.clock = [] { return sys_clock::now(); };
    dir_fd_ = tools::files::open_beneath_root(options_.dir, O_RDONLY | O_DIRECTORY, 0);
    open_current();
    // Old rotated files left over by earlier runs are deleted in the background too; the thread
    // is started only when there is something to delete, so a short command pays for one
    // directory read, not for a thread.
    if (list_rotated(dir_fd_.get()).size() > options_.keep)
        schedule_cleanup();
}

FileLogger::~FileLogger()
{
    {
        std::lock_guard lock(cleanup_mutex_);
        cleanup_stop_ = true;
    }
    cleanup_cv_.notify_all();
    if (cleanup_thread_.joinable())
        cleanup_thread_.join();
}

void FileLogger::open_current()
{
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // Created here with its exact mode; never through a symbolic link at the name.
        fd = ::openat(dir_fd_.get(), CURRENT_NAME.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0640);
        if (fd >= 0) {
            ::fchmod(fd, 0640);
            break;
        }
        if (errno != EEXIST)
            break;
        fd = ::openat(dir_fd_.get(), CURRENT_NAME.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            break; // ENOENT: removed between the two opens, so create it again
    }
    if (fd < 0)
        throw Error::os(errno).context(fmt::format("Failed to open log file {}/{}", options_.dir, CURRENT_NAME));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(fmt::format("Failed to open log file {}/{}: not a regular file", options_.dir, CURRENT_NAME));
    }
    file_fd_.reset(fd);
    Day day;
    if (auto d = last_line_day(fd, st.st_size))
        day = *d;
    else if (st.st_size > 0)
        day = local_day(sys_clock::from_time_t(st.st_mtime));
    else
        day = local_day(options_.clock());
    file_day_ = day.text();
    next_rotation_ = end_of_day(day);
    check_tail_ = true;
}

void FileLogger::rotate_if_due(sys_clock::time_point now)
{
    if (now < next_rotation_)
        return;
    // One rotator at a time across every process appending to this directory.
    int lock_rc;
    while ((lock_rc = ::flock(dir_fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    bool rotated = false;
    try {
        for (int round = 0; round < 3 && now >= next_rotation_; ++round) {
            struct stat at_path {}, own {};
            const bool present = ::fstatat(dir_fd_.get(), CURRENT_NAME.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) == 0;
            if (::fstat(file_fd_.get(), &own) != 0 || !present || at_path.st_ino != own.st_ino ||
                at_path.st_dev != own.st_dev) {
                // Another process rotated already: continue in the file now at the path.
                open_current();
                continue;
            }
            int err = 0;
            for (unsigned n = 0; n < 1000; ++n) {
                const std::string target =
                    n == 0 ? fmt::format("{}.{}.{}", LOG_BASE_NAME, file_day_, LOG_SUFFIX)
                           : fmt::format("{}.{}.{}.{}", LOG_BASE_NAME, file_day_, n, LOG_SUFFIX);
                err = rename_noreplace(dir_fd_.get(), CURRENT_NAME.c_str(), target.c_str());
                if (err != EEXIST)
                    break;
            }
            if (err != 0) {
                report("failed to rotate the log file", err);
                // Go on in the same file; try again on the next day.
                next_rotation_ = end_of_day(local_day(now));
                break;
            }
            rotated = true;
            open_current();
        }
    } catch (const Error& e) {
        const std::string text = fmt::format("zerun-server: failed to rotate the log file: {}\n", e.message());
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        next_rotation_ = end_of_day(local_day(now));
    }
    if (lock_rc == 0)
        ::flock(dir_fd_.get(), LOCK_UN);
    if (rotated)
        schedule_cleanup();
}

bool FileLogger::enabled(Level level, std::string_view target) const
{
    return options_.spec.enabled(level, target);
}

// Each thread writes its own lines: appends to one file from several threads are put one after
// the other by the kernel, which costs far less than threads waiting on one another here.
void FileLogger::write(Level level, std::string_view target, std::string_view message)
{
    if (!options_.spec.message_matches(message))
        return;
    // The line but its time stamp is formed before the lock, so the lock is held for little more
    // than a copy; the stamp is taken under it, so stamps in the file never go backwards and a
    // line never lands in the file of another day.
    thread_local std::string rest;
    rest.clear();
    append_after_stamp(rest, level, target, message, options_.debug_format);
    rest.push_back('\n');
    append(rest);
    if (rest.capacity() > KEEP_BATCH_CAPACITY)
        rest.shrink_to_fit();
}

void FileLogger::append(std::string_view rest)
{
    thread_local std::string out;
    out.clear();
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        const auto now = options_.clock();
        const long long second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
        if (second != stamp_second_ || now >= next_rotation_) {
            // Every line stamped with the second that ends is in the file before the first line
            // of the next: stamps in the file never go backwards, and lines of the old day reach
            // the old file before it is rotated. Once a second, so the wait costs nothing that
            // shows.
            wait_for_writes();
            rotate_if_due(now);
            // The stamp is formatted once per second, not per line.
            stamp_ = local_stamp(now);
            stamp_second_ = second;
        }
        if (check_tail_) {
            // Looked at when the first line goes out rather than at the open, so a line that
            // another process completed meanwhile is not split by a line feed of ours.
            check_tail_ = false;
            if (ends_unfinished(file_fd_.get()))
                out.push_back('\n');
        }
        out.append(stamp_);
        out.append(rest);
        in_flight_.fetch_add(1, std::memory_order_seq_cst);
        fd = file_fd_.get();
    }
    write_all(fd, out);
    // The count is lowered before it looks for waiters, and a waiter counts itself before it
    // looks at the count a last time: either this sees the waiter and wakes it, or its futex
    // wait finds the count changed.
    in_flight_.fetch_sub(1, std::memory_order_seq_cst);
    if (drain_waiters_.load(std::memory_order_seq_cst) > 0)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&in_flight_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                  nullptr, 0);
    if (out.capacity() > KEEP_BATCH_CAPACITY)
        std::string().swap(out);
}

void FileLogger::wait_for_writes()
{
    // A write to the page cache takes microseconds: look for its end for about as long before
    // sleeping.
    for (int i = 0; i < 2000; ++i) {
        if (in_flight_.load(std::memory_order_acquire) == 0)
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    for (;;) {
        drain_waiters_.fetch_add(1, std::memory_order_seq_cst);
        const std::uint32_t seen = in_flight_.load(std::memory_order_seq_cst);
        if (seen != 0)
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&in_flight_), FUTEX_WAIT_PRIVATE, seen, nullptr,
                      nullptr, 0);
        drain_waiters_.fetch_sub(1, std::memory_order_seq_cst);
        if (seen == 0)
            return;
    }
}

void FileLogger::write_all(int fd, const std::string& lines)
{
    // One write for the line: appended, the kernel places the whole buffer at the end, so lines
    // of several processes never interleave.
    try {
        sys::append_all(fd, lines);
    } catch (const Error& e) {
        report("failed to write to the log file", e.os_error());
    }
}

void FileLogger::flush()
{
    // Lines are written straight to the file; nothing is buffered here.
}

void FileLogger::schedule_cleanup()
{
    {
        std::lock_guard lock(cleanup_mutex_);
        ++cleanup_requested_;
        if (!cleanup_thread_.joinable()) {
            try {
                cleanup_thread_ = std::thread([this] { cleanup_loop(); });
            } catch (const std::system_error& e) {
                // Old files stay until a later rotation gets a thread; logging goes on.
                --cleanup_requested_;
                const std::string text = fmt::format("zerun-server: failed to start the log cleanup thread: {}\n", e.what());
                [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
                return;
            }
        }
    }
    cleanup_cv_.notify_all();
}

void FileLogger::wait_for_cleanup()
{
    std::unique_lock lock(cleanup_mutex_);
    const unsigned target = cleanup_requested_;
    cleanup_cv_.wait(lock, [&] { return cleanup_done_ >= target || cleanup_stop_; });
}

void FileLogger::cleanup_loop()
{
    std::unique_lock lock(cleanup_mutex_);
    for (;;) {
        cleanup_cv_.wait(lock, [&] { return cleanup_stop_ || cleanup_done_ < cleanup_requested_; });
        if (cleanup_stop_)
            return;
        const unsigned target = cleanup_requested_;
        lock.unlock();

        std::vector<RotatedName> rotated = list_rotated(dir_fd_.get());
        std::sort(rotated.begin(), rotated.end(), [](const RotatedName& a, const RotatedName& b) {
            return std::tie(a.day, a.number) < std::tie(b.day, b.number);
        });
        if (rotated.size() > options_.keep) {
            const std::size_t excess = rotated.size() - options_.keep;
            for (std::size_t i = 0; i < excess; ++i)
                if (::unlinkat(dir_fd_.get(), rotated[i].name.c_str(), 0) != 0 && errno != ENOENT)
                    report(fmt::format("failed to remove the old log file {}", rotated[i].name), errno);
        }

        lock.lock();
        cleanup_done_ = target;
        cleanup_cv_.notify_all();
    }
}

// ---- Start -------------------------------------------------------------------------------

std::shared_ptr<FileLogger> init_logger_with(const std::string& log_dir, const LogSettings& settings, Clock clock)
{
    DEBUG_LOG_FORMAT.store(settings.debug_format, std::memory_order_relaxed);
    LogSpec spec = parse_log_spec_or_throw(settings.spec);
    FileLoggerOptions options;
    options.dir = log_dir;
    options.spec = std::move(spec);
    options.debug_format = settings.debug_format;
    options.clock = std::move(clock);
    auto sink = std::make_shared<FileLogger>(std::move(options));
    log::set_sink(sink, sink->spec().max_level());
    return sink;
}

void init_logger(const std::function<LogSettings()>& settings)
{
    // A failure to make the directory is returned as the system reports it.
    tools::files::ensure_dir_safe(std::string(LOG_DIR));
    init_logger_with(std::string(LOG_DIR), settings());
}

} // namespace zerun_server::tools::logger
