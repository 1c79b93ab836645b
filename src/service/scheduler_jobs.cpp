// The jobs the schedule runs, the start of its tasks and the daily loop.

#include <chrono>
#include <exception>

#include "config/store.hpp"
#include "error.hpp"
#include "log.hpp"
#include "manager/updater/orchestration.hpp"
#include "service/scheduler.hpp"
#include "system/firewall/blocklist/mod.hpp"
#include "system/firewall/configure.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "system/updater.hpp"
#include "tools/files/trim.hpp"

namespace zerun_server::service::scheduler {

namespace {

std::int64_t now_millis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

runtime::Task<void> startup_task()
{
    const DailyJobs jobs = default_daily_jobs();
    co_await startup_geoip_maintenance(jobs);
}

} // namespace

// Building the set runs nothing: each member holds a callable that starts its work when invoked.
// The lambdas capture nothing, so the tasks they return do not depend on the lambda objects
// staying alive.
DailyJobs default_daily_jobs()
{
    DailyJobs jobs;
    jobs.system_update = [] { return system::updater::run_system_update(false); };
    jobs.program_update = [] { return manager::updater::run_update(false); };
    jobs.trim_logs = [] { return trim_configured_logs(); };
    // The number of entries applied is not used here.
    jobs.blocklist_update = []() -> runtime::Task<void> { co_await system::firewall::blocklist::update_blocklist(); };
    jobs.geoip_enabled = [] { return config::store::config_geoip_enabled(); };
    jobs.geoip.refresh_runtime_rules = [] { return system::firewall::refresh_geoip_runtime_rules(); };
    jobs.geoip.check_kernel_readiness = [] { return system::firewall::check_geoip_kernel_readiness(); };
    jobs.geoip.install_packages = [] { return system::firewall::geoip::install_geoip_packages(); };
    return jobs;
}

// Takes the list by value so that the coroutine owns it across its suspensions. A rejected path or
// a failed trim costs only that entry.
runtime::Task<void> trim_log_entries(std::vector<config::store::TrimLogEntry> entries)
{
    for (const auto& entry : entries) {
        try {
            tools::files::trim::validate_trim_path(entry.path);
        } catch (const Error& e) {
            ZLOG_WARN(TRIM_TARGET, "Skipping trim for {} because path validation failed: {}", entry.path, e);
            continue;
        }
        // Any exception type is kept here and turned into an Error by to_error, so that a missing
        // file can be told from other failures by its kind.
        std::exception_ptr failure;
        try {
            co_await tools::files::trim::trim_file(entry.path, entry.lines);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        Error e = to_error(failure);
        if (e.kind() == ErrorKind::not_found)
            ZLOG_INFO(TRIM_TARGET, "Skipping trim because the file does not exist {}", entry.path);
        else
            ZLOG_WARN(TRIM_TARGET, "Failed to trim {}: {}", entry.path, e);
    }
}

runtime::Task<void> trim_configured_logs()
{
    std::shared_ptr<const config::store::AppConfig> config;
    try {
        // An Error while loading is logged and ends the task normally, with no log trimmed.
        config = config::store::load_config();
    } catch (const Error& e) {
        ZLOG_WARN(TRIM_TARGET, "Failed to load config for log trimming: {}", e);
        co_return;
    }
    // The snapshot's entries: what is added meanwhile waits for the next cycle.
    std::vector<config::store::TrimLogEntry> entries = config->trim_logs;
    co_await trim_log_entries(std::move(entries));
}

runtime::Task<void> daily_update_loop(TimeOfDay time)
{
    std::optional<CivilDate> last_cycle;
    for (;;) {
        const std::int64_t now = now_millis();
        // Milliseconds are rounded down to whole seconds, also before 1970: -1500 gives -1 - 1 =
        // -2. The run returned is later than that second, so wait is above zero: with now = 98250
        // and a run at 99 it is 750.
        const NextRun next = next_daily_run(local_time_zone(), now / 1000 - (now % 1000 < 0), time, last_cycle);
        const std::int64_t wait = next.instant * 1000 - now;
        if (wait > 0)
            co_await runtime::sleep_for_ms(wait);
        // Recorded before the jobs run, so this date is passed over if the clock is then set back
        // slightly. The next run is computed after the cycle ends, so times that pass during a
        // long cycle are skipped.
        last_cycle = next.date;
        const DailyJobs jobs = default_daily_jobs();
        co_await run_daily_cycle(jobs);
    }
}

void start_scheduler()
{
    // Spawned before the update time is read, so startup maintenance runs even when that time is
    // unset or invalid.
    runtime::spawn_detached(startup_task(), std::string(TARGET));
    std::optional<std::string> text = config::store::config_update_time();
    if (!text)
        return;
    // One or two digits pass on each side of the colon: "7:5" means 07:05, while "24:00" is
    // rejected and the loop is not started.
    std::optional<TimeOfDay> time = parse_update_time(*text);
    if (!time) {
        ZLOG_WARN(TARGET, "Invalid update time: {}", *text);
        return;
    }
    ZLOG_INFO(TARGET, "Scheduling daily updates at {}", *text);
    runtime::spawn_detached(daily_update_loop(*time), std::string(TARGET));
}

} // namespace zerun_server::service::scheduler
