// The cycles of the schedule: what runs in which order, and how each failure is reported.

#include "service/scheduler.hpp"

#include <exception>

#include "error.hpp"
#include "log.hpp"

namespace zerun_server::service::scheduler {

namespace {

// Runs a job and gives its failure, if any. (A handler cannot await, so the failure is carried
// out of the catch block.)
runtime::Task<std::optional<Error>> attempt(const Job& job)
{
    std::exception_ptr failure;
    try {
        // The call and the await both sit inside the try, so a job that throws before its first
        // suspension is reported like one that fails later. An empty job would also come back as
        // an error here, which is why callers test it first and skip it.
        co_await job();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return to_error(failure);
    co_return std::nullopt;
}

// Like attempt, but the job's answer goes to result. It is assigned only on success; after a
// failure the caller's initial value stands.
runtime::Task<std::optional<Error>> attempt_flag(const FlagJob& job, bool& result)
{
    std::exception_ptr failure;
    try {
        result = co_await job();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return to_error(failure);
    co_return std::nullopt;
}

} // namespace

runtime::Task<void> startup_geoip_maintenance(const DailyJobs& jobs)
{
    // An empty optional also compares unequal to true, so an unknown setting stops here just as
    // false does.
    if (!jobs.geoip_enabled || jobs.geoip_enabled() != true)
        co_return;
    if (jobs.geoip.refresh_runtime_rules) {
        // A truthy e means the job failed; the else branch is the success case.
        if (auto e = co_await attempt(jobs.geoip.refresh_runtime_rules))
            ZLOG_ERROR(TARGET, "GeoIP alarm: Failed to refresh runtime rules on service startup: {}", *e);
        else
            ZLOG_INFO(TARGET, "Startup GeoIP maintenance refreshed runtime rules");
    }
    if (jobs.geoip.check_kernel_readiness) {
        bool ready = false;
        if (auto e = co_await attempt_flag(jobs.geoip.check_kernel_readiness, ready))
            ZLOG_WARN(TARGET, "Failed to evaluate GeoIP kernel readiness on service startup: {}", *e);
    }
}

// A failed install or readiness check is thrown and ends the run, while a failed rule refresh is
// only logged. For example, if the install throws, neither later step runs; if the refresh throws,
// readiness is still checked. run_daily_cycle catches what leaves here through attempt.
runtime::Task<void> scheduled_geoip_maintenance(const GeoipJobs& jobs)
{
    if (jobs.install_packages) {
        bool installed = false;
        if (auto e = co_await attempt_flag(jobs.install_packages, installed))
            throw *e;
        if (installed)
            ZLOG_INFO(TARGET, "Installed missing GeoIP support packages during scheduled maintenance");
    }
    if (jobs.refresh_runtime_rules) {
        if (auto e = co_await attempt(jobs.refresh_runtime_rules))
            ZLOG_ERROR(TARGET, "GeoIP alarm: Failed to refresh runtime rules during scheduled maintenance: {}", *e);
    }
    if (jobs.check_kernel_readiness) {
        bool ready = false;
        if (auto e = co_await attempt_flag(jobs.check_kernel_readiness, ready))
            throw *e;
        if (ready)
            ZLOG_INFO(TARGET, "Scheduled GeoIP maintenance verified kernel readiness");
    }
}

// Each job gets its own attempt, so a failed system update still lets the later jobs run. The jobs
// are held by reference across every await, so the caller must keep them alive until the task
// finishes.
runtime::Task<void> run_daily_cycle(const DailyJobs& jobs)
{
    if (jobs.system_update)
        if (auto e = co_await attempt(jobs.system_update))
            ZLOG_ERROR(TARGET, "Scheduled system update failed: {}", *e);
    if (jobs.program_update)
        if (auto e = co_await attempt(jobs.program_update))
            ZLOG_ERROR(TARGET, "Scheduled zerun update failed: {}", *e);
    if (jobs.trim_logs)
        if (auto e = co_await attempt(jobs.trim_logs))
            ZLOG_WARN(TRIM_TARGET, "Log trimming failed: {}", *e);
    if (jobs.blocklist_update)
        if (auto e = co_await attempt(jobs.blocklist_update))
            ZLOG_ERROR(TARGET, "Scheduled firewall blocklist update failed: {}", *e);
    if (jobs.geoip_enabled && jobs.geoip_enabled() == true) {
        const GeoipJobs& geoip = jobs.geoip;
        // Wrapping the whole GeoIP sequence as one Job lets attempt turn whatever it throws into a
        // single logged error.
        const Job maintenance = [&geoip] { return scheduled_geoip_maintenance(geoip); };
        if (auto e = co_await attempt(maintenance))
            ZLOG_ERROR(TARGET, "Scheduled GeoIP maintenance failed: {}", *e);
    }
}

} // namespace zerun_server::service::scheduler
