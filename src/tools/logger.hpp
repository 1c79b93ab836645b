#pragma once
// The program log: the level specification and line format its caller chose, and the file sink behind the logging facade that writes /var/log/zerun/zerun.log, rotates it once a
// local day to a dated name and keeps the newest rotated files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log.hpp"
#include "tools/sys.hpp"

namespace re2 {
class RE2;
}

namespace zerun_server::tools::logger {

inline constexpr std::string_view LOG_DIR = "/var/log/zerun";
inline constexpr std::string_view LOG_BASE_NAME = "zerun";
inline constexpr std::string_view LOG_SUFFIX = "log";
// Rotated files kept beside the current one.
inline constexpr std::size_t KEEP_ROTATED = 7;
inline constexpr std::string_view TARGET = "zerun_server::tools::logger";

// Whether lines carry the record's target; set once by init_logger before the sink goes in.
extern std::atomic<bool> DEBUG_LOG_FORMAT;

// A parsed level specification: a default level, levels per module path prefix and an optional
// regular expression that a record's message must contain a match for.
class LogSpec {
public:
    struct Module {
        std::string path;
        log::Level level;
    };

    LogSpec();
    ~LogSpec();
    LogSpec(const LogSpec&);
    LogSpec& operator=(const LogSpec&);
    LogSpec(LogSpec&&) noexcept;
    LogSpec& operator=(LogSpec&&) noexcept;

    log::Level default_level() const noexcept { return default_; }
    const std::vector<Module>& modules() const noexcept { return modules_; }
    bool has_filter() const noexcept { return filter_ != nullptr; }

    // The level and target test: the longest module path the target begins with decides, else
    // the default level.
    bool enabled(log::Level level, std::string_view target) const noexcept;
    // The message test of the regular expression (true when there is none).
    bool message_matches(std::string_view message) const;
    // The highest level any part enables.
    log::Level max_level() const noexcept;

private:
    friend struct LogSpecBuilder;
    log::Level default_ = log::Level::off;
    std::vector<Module> modules_; // longest path first
    std::shared_ptr<const re2::RE2> filter_;
};

struct ParsedLogSpec {
    LogSpec spec;
    std::vector<std::string> errors; // each problem's message, in order
};

// Parses the syntax: comma-separated parts (a level name, module=level, or a lone module path
// enabled at trace), optionally "/" and a regular expression.
ParsedLogSpec parse_log_spec(std::string_view text);
// The same, failing with "Failed to parse log specification: {}" (the messages joined by "; ").
LogSpec parse_log_spec_or_throw(std::string_view text);

// One line without its line feed: "{time} [{LEVEL}] {message}", or with the debug format
// "{time} [{LEVEL}] {target}: {message}"; the time in local time as "%Y-%m-%dT%H:%M:%S", every
// line break in the message (LF, CR, VT, FF, NEL, U+2028, U+2029) replaced by a blank. Appends to
// out.
void format_log_line(std::string& out, std::chrono::system_clock::time_point time, log::Level level,
                     std::string_view target, std::string_view message, bool debug_format);
// The same with the process-wide DEBUG_LOG_FORMAT.
void format_log_line(std::string& out, std::chrono::system_clock::time_point time, log::Level level,
                     std::string_view target, std::string_view message);

// The level an outside entry's level text maps to ("critical", "e" ... error; "warning", "w" warn;
// "debug", "d" debug; anything else info).
log::Level custom_entry_level(std::string_view level_text);
// Writes "{caller}: {message}" under the logger's own target at the mapped level.
void log_custom_entry(std::string_view level_text, std::string_view caller, std::string_view message);

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct FileLoggerOptions {
    std::string dir = std::string(LOG_DIR);
    LogSpec spec;
    bool debug_format = false;
    Clock clock; // the system clock when empty
    std::size_t keep = KEEP_ROTATED;
};

// The file sink. Lines go to {dir}/zerun.log, whole lines in each write(2) so lines of several
// processes appending to one file never interleave; each thread appends its own lines, so records
// of different threads are written side by side rather than one after another, and each record's
// call returns once its line is in the file. The time stamp is taken under the logger's lock, and
// the first line of a new second waits there until every line stamped earlier is in the file, so
// stamps in the file never go backwards. The file is rotated on the first record of a
// new local day under an flock on the directory, only by a process whose open file is still the
// one at the path (others reopen), to "zerun.{%Y-%m-%d}.log" (".{n}" before ".log" when that
// exists already); old rotated files are deleted on a background thread, started when there is
// something to delete.
class FileLogger final : public log::Sink {
public:
    // Opens the directory and the current file (created with mode 0640); throws an Error.
    explicit FileLogger(FileLoggerOptions options);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    void write(log::Level level, std::string_view target, std::string_view message) override;
    void flush() override;

    const LogSpec& spec() const noexcept { return options_.spec; }
    // Waits until the background deletion has handled every rotation so far (for tests).
    void wait_for_cleanup();

private:
    void open_current();
    void rotate_if_due(std::chrono::system_clock::time_point now);
    void write_all(int fd, const std::string& lines);
    // Appends the line (all but its time stamp, with its line feed) after the time stamp, and
    // returns once it is written.
    void append(std::string_view rest);
    // Returns once no thread is writing lines any more; called with the lock held, so none
    // starts meanwhile.
    void wait_for_writes();
    void schedule_cleanup();
    void cleanup_loop();

    FileLoggerOptions options_;
    std::mutex mutex_;
    sys::UniqueFd dir_fd_;
    sys::UniqueFd file_fd_;
    std::chrono::system_clock::time_point next_rotation_;
    std::string file_day_; // the local day of the current file's records, "%Y-%m-%d"
    // Whether the next line must first see if the file ends in a line feed: a writer killed in
    // the middle of a line leaves it without one, and the next record would be glued to it.
    bool check_tail_ = true;
    // A thread's line buffer is not kept larger than this after a long record.
    static constexpr std::size_t KEEP_BATCH_CAPACITY = 64 * 1024;
    // Threads between taking their stamp and the end of their write (a futex word), and threads
    // waiting for it to reach zero. Raised only under the lock.
    std::atomic<std::uint32_t> in_flight_{0};
    std::atomic<std::uint32_t> drain_waiters_{0};
    long long stamp_second_ = -1;
    std::string stamp_;

    std::mutex cleanup_mutex_;
    std::condition_variable cleanup_cv_;
    unsigned cleanup_requested_ = 0;
    unsigned cleanup_done_ = 0;
    bool cleanup_stop_ = false;
    std::thread cleanup_thread_;
};

// What the caller chose for the program log: the level specification and whether lines carry
// the record's target (the debug format).
struct LogSettings {
    std::string spec = "info";
    bool debug_format = false;
};

// Starts the program logger: creates LOG_DIR, then asks for the settings (so whatever the caller
// reads for them is read only once the directory is there), parses the level specification and
// installs the file sink. Throws an Error.
void init_logger(const std::function<LogSettings()>& settings);
// The same with the log directory and the settings given; gives the installed sink.
std::shared_ptr<FileLogger> init_logger_with(const std::string& log_dir, const LogSettings& settings,
                                             Clock clock = {});

} // namespace zerun_server::tools::logger
