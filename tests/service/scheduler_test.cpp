/*
 * Tests the daily maintenance schedule from parsing a time of day, through working out the next
 * run, to running the jobs of a cycle and of service start-up. The next-run cases are tables
 * handed to check(), which uses the process's local zone, so a FixedZone has to be alive around
 * each call. The job cases fill a DailyJobs with Recorder coroutines that note their names and
 * fail on demand, drive it with block_on, and then compare the order of calls and the captured
 * log. The last test trims a real file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "service/scheduler.hpp"
#include "support/helpers.hpp"
#include "support/capture.hpp"

using zerun_test::utc_seconds;

using namespace zerun_server::service::scheduler;
using zerun_server::Error;
using zerun_server::log::Level;
using zerun_server::runtime::Task;

namespace {

// Seconds since the epoch of a UTC date and time.
// The local zone of this process under a fixed TZ for the length of a test.
class FixedZone {
public:
    explicit FixedZone(const char* tz)
    {
        // The value is copied because the setenv below may invalidate the pointer getenv returned.
        // old_ stays empty only if TZ was not set at all; a TZ set to an empty string is kept as
        // such.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ now; localtime_r, for one, is not required to
        // look at the variable again by itself.
        tzset();
    }
    // Restores TZ for the tests that follow in this process. An unset TZ is removed again rather
    // than set to an empty string, since the two can mean different zones.
    ~FixedZone()
    {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// One row of a next-run table. now and want are seconds since the epoch, while time, last and
// want_date are in the local zone. last is the date of the cycle that ran most recently, empty if
// none has run yet.
struct RunCase {
    const char* what;
    TimeOfDay time;
    std::int64_t now;
    std::optional<CivilDate> last;
    std::int64_t want;
    CivilDate want_date;
};

// Takes the zone from the process, so the caller's FixedZone decides what the rows mean. EXPECT
// rather than ASSERT lets the remaining rows run after a failure, and the trace names the row.
void check(const std::vector<RunCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NextRun r = next_daily_run(local_time_zone(), c.now, c.time, c.last);
        // The difference in seconds helps to tell mistakes apart: 3600 points to a wrong UTC
        // offset, 86400 to a wrong day.
        EXPECT_EQ(r.instant, c.want) << "off by " << (r.instant - c.want) << " s";
        EXPECT_EQ(r.date, c.want_date);
    }
}

} // namespace

TEST(Scheduler, ParsesUpdateTime)
{
    EXPECT_EQ(parse_update_time("03:00"), (TimeOfDay{3, 0}));
    EXPECT_EQ(parse_update_time("23:59"), (TimeOfDay{23, 59}));
    EXPECT_EQ(parse_update_time("0:05"), (TimeOfDay{0, 5}));
    // The hour may have one digit ("0:05" above) but not three, the minute may not be missing, and
    // surrounding spaces or seconds are refused instead of ignored.
    for (const char* bad : {"", "3", "25:00", "03:60", "03:00:00", " 03:00", "03:00 ", "three", "03-00", "-1:00",
                            "003:00", "03:"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_update_time(bad));
    }
}

// Berlin is at UTC+2 in June, so 03:00 local is 01:00 UTC. A run time equal to now counts as
// passed. The last two rows differ only in last: at 02:30 on 10 June, a last run dated the same
// day moves the next one to 11 June, while one dated 1 July is disregarded and 10 June still runs.
TEST(Scheduler, NextRunOnOrdinaryDays)
{
    FixedZone tz("Europe/Berlin");
    const TimeOfDay three{3, 0};
    check({
        {"start at 02:00 runs the same day", three, utc_seconds(2026, 6, 10, 0, 0), {}, utc_seconds(2026, 6, 10, 1, 0), {2026, 6, 10}},
        {"start at 03:00:30 waits for tomorrow", three, utc_seconds(2026, 6, 10, 1, 0, 30), {}, utc_seconds(2026, 6, 11, 1, 0), {2026, 6, 11}},
        {"start at exactly 03:00:00 waits for tomorrow", three, utc_seconds(2026, 6, 10, 1, 0), {}, utc_seconds(2026, 6, 11, 1, 0), {2026, 6, 11}},
        {"a cycle ending at 03:40 runs next tomorrow", three, utc_seconds(2026, 6, 10, 1, 40), CivilDate{2026, 6, 10},
         utc_seconds(2026, 6, 11, 1, 0), {2026, 6, 11}},
        {"a 23:50 cycle ending after midnight runs the same evening", {23, 50}, utc_seconds(2026, 6, 10, 22, 20),
         CivilDate{2026, 6, 10}, utc_seconds(2026, 6, 11, 21, 50), {2026, 6, 11}},
        {"a clock set back after the cycle does not repeat the day", three, utc_seconds(2026, 6, 10, 0, 30),
         CivilDate{2026, 6, 10}, utc_seconds(2026, 6, 11, 1, 0), {2026, 6, 11}},
        {"a clock set back by weeks is not waited out", three, utc_seconds(2026, 6, 10, 0, 30), CivilDate{2026, 7, 1},
         utc_seconds(2026, 6, 10, 1, 0), {2026, 6, 10}},
    });
}

// A run is tied to the local clock and date, not to a 24-hour interval. A time shown twice takes
// the first showing: 02:30 on 25 October is 00:30 UTC, still at UTC+2. A time that is skipped is
// read with the offset from before the change: 02:30 on 29 March at UTC+1 is 01:30 UTC, which
// clocks then show as 03:30.
TEST(Scheduler, NextRunAcrossDaylightSavingChanges)
{
    {
        FixedZone tz("Europe/Berlin"); // 2026: clocks go forward on 29 March, back on 25 October
        check({
            {"autumn: 03:00 after the change is 25 h less 10 min later, not 23 h 50", {3, 0}, utc_seconds(2026, 10, 24, 1, 10),
             CivilDate{2026, 10, 24}, utc_seconds(2026, 10, 25, 2, 0), {2026, 10, 25}},
            {"autumn: the day after, 24 h again", {3, 0}, utc_seconds(2026, 10, 25, 2, 10), CivilDate{2026, 10, 25},
             utc_seconds(2026, 10, 26, 2, 0), {2026, 10, 26}},
            {"autumn: 02:30 shown twice runs at its first showing", {2, 30}, utc_seconds(2026, 10, 24, 22, 0), {},
             utc_seconds(2026, 10, 25, 0, 30), {2026, 10, 25}},
            {"autumn: ... and not again at its second", {2, 30}, utc_seconds(2026, 10, 25, 0, 45), CivilDate{2026, 10, 25},
             utc_seconds(2026, 10, 26, 1, 30), {2026, 10, 26}},
            {"spring: 03:00 after the change is 22 h 50 later", {3, 0}, utc_seconds(2026, 3, 28, 2, 10), CivilDate{2026, 3, 28},
             utc_seconds(2026, 3, 29, 1, 0), {2026, 3, 29}},
            {"spring: 02:30 never shown runs at 03:30, the day is not skipped", {2, 30}, utc_seconds(2026, 3, 28, 23, 0), {},
             utc_seconds(2026, 3, 29, 1, 30), {2026, 3, 29}},
            {"spring: and the next day at 02:30 summer time", {2, 30}, utc_seconds(2026, 3, 29, 1, 40), CivilDate{2026, 3, 29},
             utc_seconds(2026, 3, 30, 0, 30), {2026, 3, 30}},
        });
    }
    {
        // This zone starts only after the block above has ended, so the Berlin setting is already
        // undone. Here the skipped 02:15 is read at UTC-5, giving 07:15 UTC, shown as 03:15.
        FixedZone tz("America/New_York"); // 2026: forward on 8 March, back on 1 November, at 02:00
        check({
            {"autumn", {3, 0}, utc_seconds(2026, 10, 31, 7, 10), CivilDate{2026, 10, 31}, utc_seconds(2026, 11, 1, 8, 0), {2026, 11, 1}},
            {"autumn, 01:30 shown twice", {1, 30}, utc_seconds(2026, 11, 1, 5, 40), CivilDate{2026, 11, 1},
             utc_seconds(2026, 11, 2, 6, 30), {2026, 11, 2}},
            {"spring", {3, 0}, utc_seconds(2026, 3, 7, 8, 10), CivilDate{2026, 3, 7}, utc_seconds(2026, 3, 8, 7, 0), {2026, 3, 8}},
            {"spring, 02:15 never shown", {2, 15}, utc_seconds(2026, 3, 8, 5, 0), {}, utc_seconds(2026, 3, 8, 7, 15), {2026, 3, 8}},
        });
    }
}

namespace {

// Makes fake jobs that append their name to calls. The lambdas hold a pointer to this Recorder,
// and as coroutines they read their captures from the closure, so both the Recorder and the
// closure must outlive the run.
struct Recorder {
    std::vector<std::string> calls;
    Job job(std::string name, bool fail = false)
    {
        return [this, name, fail]() -> Task<void> {
            // Recorded before the throw, so a failing step still shows up in the order of calls.
            calls.push_back(name);
            // The error carries an outer message and a cause, "x failed hard" over "x broke", so a
            // test can tell which of the two reaches the log.
            if (fail)
                throw Error(name + " broke").context(name + " failed hard");
            co_return;
        };
    }
    // Like job(), but yields a bool, and its error has no added context, so the log shows "x
    // broke".
    FlagJob flag(std::string name, bool value, bool fail = false)
    {
        return [this, name, value, fail]() -> Task<bool> {
            calls.push_back(name);
            if (fail)
                throw Error(name + " broke");
            co_return value;
        };
    }
};

} // namespace

TEST(Scheduler, CycleRunsEveryStepInOrderWhateverFails)
{
    zerun_test::LogCapture logs;
    Recorder r;
    DailyJobs jobs;
    jobs.system_update = r.job("system", true);
    jobs.program_update = r.job("program", true);
    jobs.trim_logs = r.job("trim");
    jobs.blocklist_update = r.job("blocklist", true);
    // The fields are refresh, readiness and install, in that order, but the cycle runs install
    // first and then the other two, as the expected calls show.
    jobs.geoip = {r.job("refresh", true), r.flag("readiness", true), r.flag("install", true)};
    jobs.geoip_enabled = [] { return std::optional<bool>(true); };
    zerun_server::runtime::block_on(run_daily_cycle(jobs));
    // Four of the seven steps throw, and still every one is called. contains() compares whole
    // messages, so a cause appended to one of the lines below would fail the test.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"system", "program", "trim", "blocklist", "install", "refresh", "readiness"}));
    // Only each error's own message, not its causes.
    EXPECT_TRUE(logs->contains(Level::error, TARGET, "Scheduled system update failed: system failed hard"));
    EXPECT_TRUE(logs->contains(Level::error, TARGET, "Scheduled zerun update failed: program failed hard"));
    EXPECT_TRUE(logs->contains(Level::error, TARGET, "Scheduled firewall blocklist update failed: blocklist failed hard"));
    EXPECT_TRUE(logs->contains(Level::info, TARGET, "Installed missing GeoIP support packages during scheduled maintenance"));
    EXPECT_TRUE(logs->contains(Level::error, TARGET,
                               "GeoIP alarm: Failed to refresh runtime rules during scheduled maintenance: refresh failed hard"));
    EXPECT_TRUE(logs->contains(Level::info, TARGET, "Scheduled GeoIP maintenance verified kernel readiness"));
}

TEST(Scheduler, GeoipOnlyWhenExplicitlyOnAndStopsAtAFailedInstall)
{
    // A flag that is absent counts the same as false: neither the daily cycle nor the start-up
    // task may call a GeoIP job.
    for (std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(false)}) {
        Recorder r;
        DailyJobs jobs;
        jobs.geoip = {r.job("refresh"), r.flag("readiness", true), r.flag("install", false)};
        jobs.geoip_enabled = [flag] { return flag; };
        zerun_server::runtime::block_on(run_daily_cycle(jobs));
        zerun_server::runtime::block_on(startup_geoip_maintenance(jobs));
        EXPECT_TRUE(r.calls.empty());
    }
    zerun_test::LogCapture logs;
    Recorder r;
    DailyJobs jobs;
    jobs.geoip = {r.job("refresh"), r.flag("readiness", true), r.flag("install", false, true)};
    jobs.geoip_enabled = [] { return std::optional<bool>(true); };
    zerun_server::runtime::block_on(run_daily_cycle(jobs));
    // With the install failed, refresh and readiness are left out of this cycle.
    EXPECT_EQ(r.calls, std::vector<std::string>{"install"});
    EXPECT_TRUE(logs->contains(Level::error, TARGET, "Scheduled GeoIP maintenance failed: install broke"));
    EXPECT_FALSE(logs->contains_text("Installed missing"));
}

// Start-up never runs the install job, even where one is given. A failed readiness check is only a
// warning, while a failed refresh is an error that does not keep readiness from being checked.
TEST(Scheduler, StartupTaskRefreshesThenChecks)
{
    {
        zerun_test::LogCapture logs;
        Recorder r;
        DailyJobs jobs;
        jobs.geoip = {r.job("refresh"), r.flag("readiness", false, true), r.flag("install", true)};
        jobs.geoip_enabled = [] { return std::optional<bool>(true); };
        zerun_server::runtime::block_on(startup_geoip_maintenance(jobs));
        EXPECT_EQ(r.calls, (std::vector<std::string>{"refresh", "readiness"}));
        EXPECT_TRUE(logs->contains(Level::info, TARGET, "Startup GeoIP maintenance refreshed runtime rules"));
        EXPECT_TRUE(logs->contains(Level::warn, TARGET,
                                   "Failed to evaluate GeoIP kernel readiness on service startup: readiness broke"));
    }
    {
        zerun_test::LogCapture logs;
        Recorder r;
        DailyJobs jobs;
        // The install job is left empty here, which works because start-up does not call it.
        jobs.geoip = {r.job("refresh", true), r.flag("readiness", true), {}};
        jobs.geoip_enabled = [] { return std::optional<bool>(true); };
        zerun_server::runtime::block_on(startup_geoip_maintenance(jobs));
        EXPECT_EQ(r.calls, (std::vector<std::string>{"refresh", "readiness"}));
        EXPECT_TRUE(logs->contains(Level::error, TARGET,
                                   "GeoIP alarm: Failed to refresh runtime rules on service startup: refresh failed hard"));
    }
}

TEST(Scheduler, TrimsEachEntryAndLogsEveryProblem)
{
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/zerun-trim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string log = dir + "/app.log", missing = dir + "/gone.log", sub = dir + "/sub";
    {
        std::FILE* f = std::fopen(log.c_str(), "w");
        std::fputs("1\n2\n3\n4\n5\n", f);
        std::fclose(f);
    }
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    zerun_test::LogCapture logs;
    using zerun_server::config::store::TrimLogEntry;
    // The good entry comes last, so its result also shows that the four problem entries before it
    // did not stop the loop. Its limit of 2 keeps the last two of five lines, "4\n5\n".
    std::vector<TrimLogEntry> entries = {
        {"relative/app.log", 10}, {missing, 10}, {sub, 10}, {dir + "/../app.log", 1}, {log, 2}};
    zerun_server::runtime::block_on(trim_log_entries(entries));
    std::FILE* f = std::fopen(log.c_str(), "r");
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "4\n5\n");
    // Matches only the start of a message, because the reason after the colon is not fixed by this
    // test.
    auto starts = [&](Level level, const std::string& prefix) {
        for (const auto& r : logs->records())
            if (r.level == level && r.target == TRIM_TARGET && r.message.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(starts(Level::warn, "Skipping trim for relative/app.log because path validation failed: "));
    EXPECT_TRUE(starts(Level::warn, "Skipping trim for " + dir + "/../app.log because path validation failed: "));
    EXPECT_TRUE(logs->contains(Level::info, TRIM_TARGET, "Skipping trim because the file does not exist " + missing));
    EXPECT_TRUE(starts(Level::warn, "Failed to trim " + sub + ": "));
    std::system(("rm -rf " + dir).c_str());
}
