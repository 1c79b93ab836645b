#pragma once
// The maintenance schedule of the service: a one-shot start-up task (GeoIP rules) and the daily
// task that runs the host's maintenance jobs one after the other at the configured time of day.
// Each job is one entry of DailyJobs; a job whose module is not part of the program yet is left
// empty and skipped.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "config/store.hpp"
#include "runtime.hpp"

namespace zerun_server::service::scheduler {

inline constexpr std::string_view TARGET = "zerun_server::service::scheduler";
inline constexpr std::string_view TRIM_TARGET = "zerun_server::manager::updater::trim";
inline constexpr std::string_view UPDATE_TIME_FORMAT = "%H:%M";

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    bool operator==(const TimeOfDay&) const = default;
};

// `update_time` as hours and minutes: one or two digits each, a colon, nothing else; hours up
// to 23, minutes up to 59.
std::optional<TimeOfDay> parse_update_time(std::string_view text);

struct CivilDate {
    int year = 1970;
    int month = 1;
    int day = 1;
    auto operator<=>(const CivilDate&) const = default;
};

// The rules of a time zone: the offset of its wall clock from UTC at an instant.
class TimeZone {
public:
    virtual ~TimeZone() = default;
    // Seconds east of UTC at the instant (seconds since the epoch).
    virtual long utc_offset(std::int64_t instant) const = 0;
};

// The process's local time zone, as the C library knows it (TZ, else /etc/localtime).
const TimeZone& local_time_zone();

// The local date at an instant.
CivilDate local_date(const TimeZone& zone, std::int64_t instant);

// The instant at which the wall clock of the zone shows the date at the time of day. A time the
// clock skips (the spring change) is the instant that many minutes past the last time before the
// gap (02:30 in a 02:00-03:00 gap is 03:30 after it); a time the clock shows twice (the autumn
// change) is its first occurrence.
std::int64_t local_instant(const TimeZone& zone, CivilDate date, TimeOfDay time);

struct NextRun {
    std::int64_t instant = 0; // when the cycle is due (seconds since the epoch)
    CivilDate date;           // the local date it is the cycle of
};

// The next daily cycle after `now`: the first local date, starting with today's, whose time of
// day is strictly later than now and which is later than the date of the last cycle. The wait
// is the real time between the instants, so a change of the UTC offset neither runs a cycle
// twice nor skips a day, and no local date ever gets two cycles.
NextRun next_daily_run(const TimeZone& zone, std::int64_t now, TimeOfDay time,
                       std::optional<CivilDate> last_cycle_date = std::nullopt);

using Job = std::function<runtime::Task<void>()>;
using FlagJob = std::function<runtime::Task<bool>()>;

// The GeoIP operations the schedule calls, as the firewall provides them.
struct GeoipJobs {
    Job refresh_runtime_rules;
    FlagJob check_kernel_readiness; // true when every kernel is ready
    FlagJob install_packages;       // true when it installed something
};

// The steps of one daily cycle, in their order.
struct DailyJobs {
    Job system_update;
    Job program_update;
    Job trim_logs;
    Job blocklist_update;
    GeoipJobs geoip;
    // Whether GeoIP is switched on; only an explicit true counts.
    std::function<std::optional<bool>()> geoip_enabled;
};

// The jobs of this program.
DailyJobs default_daily_jobs();

// Spawns the start-up task and, when `update_time` is set and valid, the daily task; returns at
// once and never fails.
void start_scheduler();

runtime::Task<void> startup_geoip_maintenance(const DailyJobs& jobs);
// For ever: wait for the next run, then run a cycle.
runtime::Task<void> daily_update_loop(TimeOfDay time);
// One cycle: every step in order, each failure logged, none ending the cycle.
runtime::Task<void> run_daily_cycle(const DailyJobs& jobs);
runtime::Task<void> scheduled_geoip_maintenance(const GeoipJobs& jobs);
// Trims the files of `trim_logs` to their line counts; every problem is logged, none is fatal.
runtime::Task<void> trim_configured_logs();
// The same for the given entries, in their order.
runtime::Task<void> trim_log_entries(std::vector<config::store::TrimLogEntry> entries);

} // namespace zerun_server::service::scheduler
