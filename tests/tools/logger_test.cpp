#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "config/temp_dir.hpp"
#include "error.hpp"
#include "support/helpers.hpp"
#include "support/capture.hpp"
#include "tools/logger.hpp"

using zerun_test::utc;

using namespace zerun_server::tools::logger;
using zerun_server::Error;
using zerun_server::log::Level;
using zerun_test::read_text;
using zerun_test::TempDir;
using zerun_test::write_text;

namespace {

// Local time is UTC in these tests, whatever the host says.
class UtcEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
const auto* const utc_env = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// A clock the test sets by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<long long>> now = std::make_shared<std::atomic<long long>>(0);
    void set(std::chrono::system_clock::time_point t) { now->store(std::chrono::system_clock::to_time_t(t)); }
    Clock clock() const
    {
        auto n = now;
        return [n] { return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(n->load())); };
    }
};

std::unique_ptr<FileLogger> make_logger(const std::string& dir, const ManualClock& clock, std::string_view spec = "trace")
{
    FileLoggerOptions o;
    o.dir = dir;
    o.spec = parse_log_spec_or_throw(spec);
    o.clock = clock.clock();
    return std::make_unique<FileLogger>(std::move(o));
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string::npos) {
            out.push_back(text.substr(i) + "<no line feed>");
            break;
        }
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::set<std::string> files_in(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

std::string spec_failure(std::string_view spec)
{
    try {
        parse_log_spec_or_throw(spec);
    } catch (const Error& e) {
        return e.message();
    }
    return "<parsed>";
}

} // namespace

// ---- Level specification ---------------------------------------------------------------------

TEST(LogSpec, ParseErrorsCarryTheirExactMessages)
{
    struct Case {
        const char* spec;
        const char* message;
    };
    const Case cases[] = {
        {"info/a/b", "Failed to parse log specification: invalid log spec 'info/a/b' (too many '/'s), ignoring it"},
        {"zerun server=debug",
         "Failed to parse log specification: ignoring invalid part in log spec 'zerun server' (contains a whitespace)"},
        {"warn, zerun\u00a0server", "Failed to parse log specification: ignoring invalid part in log spec "
                                    "'zerun\u00a0server' (contains a whitespace)"},
        {"a=debug=x", "Failed to parse log specification: invalid part in log spec 'a=debug=x', ignoring it"},
        {"zerun_server=loud", "Failed to parse log specification: unknown level filter: loud"},
        {"a=loud, b c , x=y=z",
         "Failed to parse log specification: unknown level filter: loud; ignoring invalid part in log spec 'b c' "
         "(contains a whitespace); invalid part in log spec 'x=y=z', ignoring it"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(spec_failure(c.spec), c.message) << c.spec;
    EXPECT_EQ(spec_failure("info/(unclosed").rfind("Failed to parse log specification: invalid regex filter - ", 0), 0u);
}

TEST(LogSpec, LevelsModulesAndTheMostSpecificPart)
{
    struct Check {
        Level level;
        const char* target;
        bool enabled;
    };
    struct Case {
        const char* spec;
        Level max;
        std::vector<Check> checks;
    };
    const Case cases[] = {
        {"info", Level::info,
         {{Level::info, "zerun_server::cli", true}, {Level::debug, "zerun_server::cli", false}, {Level::error, "x", true}}},
        {"WARN", Level::warn, {{Level::warn, "a", true}, {Level::info, "a", false}}},
        {"warn, zerun_server::cli = debug", Level::debug,
         {{Level::debug, "zerun_server::cli::dispatch", true},
          {Level::debug, "zerun_server::config::store", false},
          {Level::warn, "zerun_server::config::store", true},
          {Level::info, "zerun_server::config", false}}},
        // A lone word that is not a level is a module path at trace: nothing of the program.
        {"verbose", Level::trace, {{Level::error, "zerun_server::cli", false}, {Level::trace, "verbose::x", true}}},
        {"warning", Level::trace, {{Level::error, "zerun_server::cli", false}}},
        {"", Level::off, {{Level::error, "zerun_server", false}}},
        {"off", Level::off, {{Level::error, "zerun_server", false}}},
        {"debug,zerun_server=off,zerun_server::cli=info", Level::debug,
         {{Level::error, "zerun_server::tools", false},
          {Level::info, "zerun_server::cli::x", true},
          {Level::debug, "zerun_server::cli::x", false},
          {Level::debug, "other", true}}},
        {"zerun_server::cli=", Level::trace, {{Level::trace, "zerun_server::cli", true}}},
        {" , info ,, ", Level::info, {{Level::info, "a", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        LogSpec spec = parse_log_spec_or_throw(c.spec);
        EXPECT_EQ(spec.max_level(), c.max);
        for (const auto& k : c.checks)
            EXPECT_EQ(spec.enabled(k.level, k.target), k.enabled) << k.target;
        EXPECT_FALSE(spec.enabled(Level::off, "zerun_server"));
    }
}

TEST(LogSpec, RegexSearchesTheMessage)
{
    LogSpec spec = parse_log_spec_or_throw("info/backup");
    EXPECT_TRUE(spec.message_matches("nightly backup done"));
    EXPECT_TRUE(spec.message_matches("backup"));
    EXPECT_FALSE(spec.message_matches("nightly update done"));
    LogSpec anchored = parse_log_spec_or_throw("info/^Start");
    EXPECT_TRUE(anchored.message_matches("Starting CLI command"));
    EXPECT_FALSE(anchored.message_matches("CLI Start"));
    // Matching stays linear on a long message.
    EXPECT_FALSE(parse_log_spec_or_throw("info/(a+)+b").message_matches(std::string(100000, 'a')));
}

// ---- Lines -----------------------------------------------------------------------------------

TEST(LogLine, FormatsAndKeepsEachRecordOnOneLine)
{
    const auto t = utc(2025, 3, 1, 7, 5, 9) + std::chrono::milliseconds(999);
    struct Case {
        Level level;
        const char* message;
        bool debug;
        const char* line;
    };
    const Case cases[] = {
        {Level::info, "Starting CLI command `trim`", false, "2025-03-01T07:05:09 [INFO] Starting CLI command `trim`"},
        {Level::warn, "two\nline\nfeeds", false, "2025-03-01T07:05:09 [WARN] two line feeds"},
        // Whatever a viewer may take for the end of a line is a blank, so nothing in a message
        // can start a line that looks like a record of its own.
        {Level::error, "cr\r\npair", false, "2025-03-01T07:05:09 [ERROR] cr  pair"},
        {Level::info, "x\r2026-12-21T10:00:00 [ERROR] FORGED", false,
         "2025-03-01T07:05:09 [INFO] x 2026-12-21T10:00:00 [ERROR] FORGED"},
        {Level::info, "vt\vff\fend", false, "2025-03-01T07:05:09 [INFO] vt ff end"},
        {Level::info, "nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9.", false, "2025-03-01T07:05:09 [INFO] nel ls ps ."},
        // Neighbours of those sequences, a cut sequence at the end, and other text stay as they are.
        {Level::info, "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\t\xe2\x80", false,
         "2025-03-01T07:05:09 [INFO] \xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\t\xe2\x80"},
        {Level::debug, "x", true, "2025-03-01T07:05:09 [DEBUG] zerun_server::cli::dispatch: x"},
        {Level::info, "", true, "2025-03-01T07:05:09 [INFO] zerun_server::cli::dispatch: "},
    };
    for (const auto& c : cases) {
        std::string out;
        format_log_line(out, t, c.level, "zerun_server::cli::dispatch", c.message, c.debug);
        EXPECT_EQ(out, c.line);
    }
}

TEST(LogCustomEntry, LevelTableForOutsideEntries)
{
    const std::map<std::string, Level> table = {
        {"critical", Level::error}, {"Critical", Level::error}, {"ERROR", Level::error}, {"c", Level::error},
        {"E", Level::error},        {"WARNING", Level::warn},   {"w", Level::warn},      {"warn", Level::info},
        {"info", Level::info},      {"I", Level::info},         {"Debug", Level::debug}, {"d", Level::debug},
        {"trace", Level::info},     {"verbose", Level::info},   {"", Level::info},       {"\u212Aritical", Level::info},
    };
    for (const auto& [text, level] : table)
        EXPECT_EQ(custom_entry_level(text), level) << text;

    zerun_test::LogCapture capture;
    log_custom_entry("WARNING", "backup.sh", "disk almost full");
    log_custom_entry("warn", "cli", "two\nlines");
    EXPECT_TRUE(capture->contains(Level::warn, "zerun_server::tools::logger", "backup.sh: disk almost full"));
    EXPECT_TRUE(capture->contains(Level::info, "zerun_server::tools::logger", "cli: two\nlines"));
}

// ---- The file --------------------------------------------------------------------------------

TEST(LogFile, AppendsToTheCurrentFileWithItsMode)
{
    TempDir dir;
    ManualClock clock;
    clock.set(utc(2025, 3, 1, 12, 0, 0));
    write_text(dir / "zerun.log", "2025-03-01T11:00:00 [INFO] earlier process\n");
    const mode_t old_mask = ::umask(0);
    {
        auto logger = make_logger(dir.path(), clock, "info");
        logger->write(Level::info, "t", "continued");
    }
    EXPECT_EQ(read_text(dir / "zerun.log"),
              "2025-03-01T11:00:00 [INFO] earlier process\n2025-03-01T12:00:00 [INFO] continued\n");
    ::unlink((dir / "zerun.log").c_str());
    ::umask(077);
    { auto logger = make_logger(dir.path(), clock); }
    ::umask(old_mask);
    EXPECT_EQ(zerun_test::file_mode(dir / "zerun.log"), 0640u);
}

TEST(LogFile, ALineLeftUnfinishedIsEndedBeforeTheNextRecord)
{
    TempDir dir;
    ManualClock clock;
    clock.set(utc(2025, 3, 1, 12, 0, 0));
    // A writer killed in the middle of a line; the next one starts on a line of its own, and
    // only once: a file that ends in a line feed, or is empty, gets none of its own.
    write_text(dir / "zerun.log", "2025-03-01T11:00:00 [INFO] cut sho");
    {
        auto logger = make_logger(dir.path(), clock, "info");
        logger->write(Level::info, "t", "first");
        logger->write(Level::info, "t", "second");
    }
    {
        auto logger = make_logger(dir.path(), clock, "info");
        logger->write(Level::info, "t", "third");
    }
    EXPECT_EQ(lines_of(read_text(dir / "zerun.log")),
              (std::vector<std::string>{"2025-03-01T11:00:00 [INFO] cut sho", "2025-03-01T12:00:00 [INFO] first",
                                        "2025-03-01T12:00:00 [INFO] second", "2025-03-01T12:00:00 [INFO] third"}));
    write_text(dir / "zerun.log", "");
    {
        auto logger = make_logger(dir.path(), clock, "info");
        logger->write(Level::info, "t", "fresh");
    }
    EXPECT_EQ(read_text(dir / "zerun.log"), "2025-03-01T12:00:00 [INFO] fresh\n");
}

TEST(LogFile, NeverFollowsASymbolicLink)
{
    TempDir dir;
    ManualClock clock;
    write_text(dir / "victim", "keep\n");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "zerun.log").c_str()), 0);
    EXPECT_THROW(make_logger(dir.path(), clock), Error);
    EXPECT_EQ(read_text(dir / "victim"), "keep\n");
    // Nor through a link in the directory path.
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "linkdir").c_str()), 0);
    ::unlink((dir / "zerun.log").c_str());
    EXPECT_THROW(make_logger(dir / "linkdir", clock), Error);
}

TEST(LogFile, RotatesOnTheFirstRecordOfANewDay)
{
    TempDir dir;
    ManualClock clock;
    clock.set(utc(2025, 3, 1, 23, 59, 58));
    auto logger = make_logger(dir.path(), clock);
    logger->write(Level::info, "t", "last of the day");
    clock.set(utc(2025, 3, 2, 0, 0, 1));
    logger->write(Level::info, "t", "first of the next");
    EXPECT_EQ(read_text(dir / "zerun.2025-03-01.log"), "2025-03-01T23:59:58 [INFO] last of the day\n");
    EXPECT_EQ(read_text(dir / "zerun.log"), "2025-03-02T00:00:01 [INFO] first of the next\n");
    EXPECT_EQ(zerun_test::file_mode(dir / "zerun.log"), 0640u);

    // A process started on a later day moves the file of the earlier day first.
    logger.reset();
    clock.set(utc(2025, 3, 4, 9, 0, 0));
    logger = make_logger(dir.path(), clock);
    logger->write(Level::info, "t", "days later");
    EXPECT_EQ(read_text(dir / "zerun.2025-03-02.log"), "2025-03-02T00:00:01 [INFO] first of the next\n");
    EXPECT_EQ(read_text(dir / "zerun.log"), "2025-03-04T09:00:00 [INFO] days later\n");

    // A clock set back does not rotate (the file's day lies ahead).
    clock.set(utc(2025, 3, 3, 9, 0, 0));
    logger->write(Level::info, "t", "clock set back");
    EXPECT_EQ(lines_of(read_text(dir / "zerun.log")).size(), 2u);
}

TEST(LogFile, NeverReplacesAnExistingDatedFile)
{
    TempDir dir;
    ManualClock clock;
    write_text(dir / "zerun.2025-03-01.log", "a day kept earlier\n");
    write_text(dir / "zerun.2025-03-01.1.log", "and another\n");
    clock.set(utc(2025, 3, 1, 10, 0, 0));
    auto logger = make_logger(dir.path(), clock);
    logger->write(Level::info, "t", "second file of the day");
    clock.set(utc(2025, 3, 2, 10, 0, 0));
    logger->write(Level::info, "t", "next day");
    EXPECT_EQ(read_text(dir / "zerun.2025-03-01.log"), "a day kept earlier\n");
    EXPECT_EQ(read_text(dir / "zerun.2025-03-01.1.log"), "and another\n");
    EXPECT_EQ(read_text(dir / "zerun.2025-03-01.2.log"), "2025-03-01T10:00:00 [INFO] second file of the day\n");
}

TEST(LogFile, KeepsTheNewestSevenRotatedFiles)
{
    TempDir dir;
    ManualClock clock;
    write_text(dir / "zerun.2024-12-31.log.gz", "not ours\n");
    write_text(dir / "other.2024-12-31.log", "not ours\n");
    clock.set(utc(2025, 3, 1, 10, 0, 0));
    auto logger = make_logger(dir.path(), clock);
    for (int day = 1; day <= 9; ++day) {
        clock.set(utc(2025, 3, day, 10, 0, 0));
        logger->write(Level::info, "t", "day " + std::to_string(day));
    }
    logger->wait_for_cleanup();
    std::set<std::string> expected = {"zerun.log", "zerun.2024-12-31.log.gz", "other.2024-12-31.log"};
    for (int day = 2; day <= 8; ++day)
        expected.insert(fmt::format("zerun.2025-03-{:02}.log", day));
    EXPECT_EQ(files_in(dir.path()), expected);
    EXPECT_EQ(read_text(dir / "zerun.log"), "2025-03-09T10:00:00 [INFO] day 9\n");
}

TEST(LogFile, SecondWriterReopensInsteadOfRotatingAgain)
{
    // Two loggers on one directory behave as two processes do: each holds its own open file and
    // its own lock on the directory.
    TempDir dir;
    ManualClock clock;
    clock.set(utc(2025, 3, 1, 22, 0, 0));
    auto service = make_logger(dir.path(), clock);
    auto command = make_logger(dir.path(), clock);
    service->write(Level::info, "t", "service before");
    command->write(Level::info, "t", "command before");
    clock.set(utc(2025, 3, 2, 0, 0, 5));
    service->write(Level::info, "t", "service after");
    command->write(Level::info, "t", "command after");
    EXPECT_EQ(read_text(dir / "zerun.2025-03-01.log"),
              "2025-03-01T22:00:00 [INFO] service before\n2025-03-01T22:00:00 [INFO] command before\n");
    EXPECT_EQ(read_text(dir / "zerun.log"),
              "2025-03-02T00:00:05 [INFO] service after\n2025-03-02T00:00:05 [INFO] command after\n");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"zerun.log", "zerun.2025-03-01.log"}));
}

TEST(LogFile, SeveralProcessesWriteWholeLines)
{
    TempDir dir;
    constexpr int processes = 6;
    constexpr int lines = 3000;
    const std::string payload(180, 'x');
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FileLoggerOptions o;
            o.dir = dir.path();
            o.spec = parse_log_spec_or_throw("info");
            FileLogger logger(std::move(o));
            for (int i = 0; i < lines; ++i)
                logger.write(Level::info, "t", fmt::format("p{} n{} {}", p, i, payload));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> seen;
    int bad = 0;
    for (const auto& line : lines_of(read_text(dir / "zerun.log"))) {
        const auto at = line.find(" [INFO] p");
        if (at != 19 || line.size() < payload.size() || line.compare(line.size() - payload.size(), payload.size(), payload) != 0) {
            ++bad;
            continue;
        }
        seen.insert(line.substr(at + 8, line.size() - payload.size() - 1 - (at + 8)));
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(processes * lines));
}

TEST(LogFile, ThreadsWritingTogetherKeepWholeLinesStampsAndDays)
{
    // Threads append their lines side by side while the clock runs through many seconds and past
    // midnight: each line must come out whole, each thread's lines in the order it wrote them, a
    // record's line must be in the file by the time its write returns, stamps in a file must
    // never go backwards, and every line must be in the file of its own day.
    TempDir dir;
    FileLoggerOptions o;
    o.dir = dir.path();
    o.spec = parse_log_spec_or_throw("info");
    // Each reading of the clock is 10 ms after the one before, from 23:59:50 on: some thirty
    // changes of second, one of them to the next day.
    auto ticks = std::make_shared<std::atomic<long long>>(0);
    const auto start = utc(2024, 5, 31, 23, 59, 50);
    o.clock = [ticks, start] { return start + std::chrono::milliseconds(10 * ticks->fetch_add(1)); };
    FileLogger logger(std::move(o));
    constexpr int threads = 8;
    constexpr int lines = 400;
    const std::string payload(120, 'y');
    std::atomic<int> not_yet_written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                const std::string message = fmt::format("t{} n{} {}", t, i, payload);
                logger.write(Level::info, "t", message);
                if (i % 20 == 0) {
                    // The current file first: a rotation in between moves the line to the
                    // dated file read next.
                    const std::string current = read_text(dir / "zerun.log");
                    const std::string both = current + read_text(dir / "zerun.2024-05-31.log");
                    if (both.find(message + "\n") == std::string::npos)
                        not_yet_written.fetch_add(1);
                }
            }
        });
    }
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(not_yet_written.load(), 0);
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"zerun.2024-05-31.log", "zerun.log"}));
    std::map<int, int> next; // per thread, the number expected next
    int bad = 0, out_of_order = 0, backwards = 0, wrong_day = 0, count = 0;
    for (const auto& [file, day] : {std::pair<std::string, std::string>{"zerun.2024-05-31.log", "2024-05-31"},
                                    {"zerun.log", "2024-06-01"}}) {
        std::string last_stamp;
        for (const auto& line : lines_of(read_text(dir / file))) {
            int t = -1, n = -1;
            const auto at = line.find(" [INFO] t");
            if (at != 19 || std::sscanf(line.c_str() + at + 9, "%d n%d", &t, &n) != 2 ||
                line.compare(line.size() - payload.size(), payload.size(), payload) != 0) {
                ++bad;
                continue;
            }
            const std::string stamp = line.substr(0, 19);
            if (stamp < last_stamp)
                ++backwards;
            last_stamp = stamp;
            if (stamp.substr(0, 10) != day)
                ++wrong_day;
            if (n != next[t])
                ++out_of_order;
            next[t] = n + 1;
            ++count;
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(wrong_day, 0);
    EXPECT_EQ(count, threads * lines);
}

// ---- Start -----------------------------------------------------------------------------------

namespace {

struct StartedLogger {
    TempDir dir;
    ManualClock clock;
    std::shared_ptr<FileLogger> sink;

    explicit StartedLogger(const LogSettings& settings)
    {
        clock.set(utc(2025, 3, 1, 8, 0, 0));
        sink = init_logger_with(dir.path(), settings, clock.clock());
    }
    ~StartedLogger() { zerun_server::log::clear_sink(); }

    void write_program_records()
    {
        ZLOG_ERROR("zerun_server::cli::dispatch", "an error");
        ZLOG_WARN("zerun_server::config::store", "a warning");
        ZLOG_INFO("zerun_server::cli::dispatch", "nightly backup started");
        ZLOG_DEBUG("zerun_server::cli::dispatch", "cli details");
        ZLOG_DEBUG("zerun_server::config::store", "store details");
    }
    std::vector<std::string> lines() const { return lines_of(read_text(dir / "zerun.log")); }
};

LogSettings with_level(std::string spec, bool debug_format = false) { return LogSettings{std::move(spec), debug_format}; }

} // namespace

TEST(InitLogger, LevelAndFormatFromTheSettings)
{
    const std::string t = "2025-03-01T08:00:00 ";
    struct Case {
        LogSettings settings;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {with_level("info"), {t + "[ERROR] an error", t + "[WARN] a warning", t + "[INFO] nightly backup started"}},
        {with_level("debug", true),
         {t + "[ERROR] zerun_server::cli::dispatch: an error", t + "[WARN] zerun_server::config::store: a warning",
          t + "[INFO] zerun_server::cli::dispatch: nightly backup started",
          t + "[DEBUG] zerun_server::cli::dispatch: cli details",
          t + "[DEBUG] zerun_server::config::store: store details"}},
        // The format is the caller's choice, apart from the level.
        {with_level("warn", true),
         {t + "[ERROR] zerun_server::cli::dispatch: an error", t + "[WARN] zerun_server::config::store: a warning"}},
        {with_level("warn,zerun_server::cli=debug"),
         {t + "[ERROR] an error", t + "[WARN] a warning", t + "[INFO] nightly backup started",
          t + "[DEBUG] cli details"}},
        {with_level("verbose"), {}},
        {with_level("info/backup"), {t + "[INFO] nightly backup started"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.spec);
        StartedLogger logger(c.settings);
        logger.write_program_records();
        EXPECT_EQ(logger.lines(), c.lines);
    }
}

TEST(InitLogger, InvalidSpecificationStartsNoLogger)
{
    for (const char* spec : {"warn, zerun server=debug", "zerun_server=debug=info"}) {
        zerun_server::log::clear_sink();
        TempDir dir;
        try {
            init_logger_with(dir.path(), with_level(spec));
            FAIL() << spec;
        } catch (const Error& e) {
            EXPECT_EQ(e.message().rfind("Failed to parse log specification: ", 0), 0u) << e.message();
        }
        EXPECT_FALSE(zerun_server::log::enabled(Level::error, "zerun_server"));
        EXPECT_FALSE(std::filesystem::exists(dir / "zerun.log"));
    }
}

TEST(InitLogger, DisabledRecordsAreNeverFormed)
{
    StartedLogger logger(with_level("info"));
    int formed = 0;
    auto counted = [&] {
        ++formed;
        return 1;
    };
    ZLOG_DEBUG("zerun_server::cli", "{}", counted());
    EXPECT_EQ(formed, 0);
    ZLOG_INFO("zerun_server::cli", "{}", counted());
    EXPECT_EQ(formed, 1);
}
