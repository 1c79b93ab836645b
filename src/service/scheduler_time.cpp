// When the daily cycle is due: pure computations over a time zone's rules.

#include <time.h>

#include <chrono>

#include "service/scheduler.hpp"

namespace zerun_server::service::scheduler {

namespace {

namespace chr = std::chrono;

std::int64_t days_of(CivilDate d)
{
    return chr::sys_days(chr::year(d.year) / chr::month(static_cast<unsigned>(d.month)) /
                         chr::day(static_cast<unsigned>(d.day)))
        .time_since_epoch()
        .count();
}

CivilDate date_of_days(std::int64_t days)
{
    chr::year_month_day ymd{chr::sys_days(chr::days(days))};
    return CivilDate{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

class CLocalZone final : public TimeZone {
public:
    long utc_offset(std::int64_t instant) const override
    {
        time_t t = static_cast<time_t>(instant);
        struct tm tm {};
        if (!localtime_r(&t, &tm))
            return 0;
        return tm.tm_gmtoff;
    }
};

bool digits(std::string_view s)
{
    if (s.empty() || s.size() > 2)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

int number(std::string_view s)
{
    int n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return n;
}

} // namespace

std::optional<TimeOfDay> parse_update_time(std::string_view text)
{
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
    if (!digits(h) || !digits(m))
        return std::nullopt;
    TimeOfDay t{number(h), number(m)};
    if (t.hour > 23 || t.minute > 59)
        return std::nullopt;
    return t;
}

const TimeZone& local_time_zone()
{
    static const CLocalZone zone;
    return zone;
}

CivilDate local_date(const TimeZone& zone, std::int64_t instant)
{
    return date_of_days(floor_div(instant + zone.utc_offset(instant), 86400));
}

std::int64_t local_instant(const TimeZone& zone, CivilDate date, TimeOfDay time)
{
    // The wall-clock reading as if it were UTC; the real instant lies within a day of it.
    const std::int64_t wall = days_of(date) * 86400 + time.hour * 3600 + time.minute * 60;
    // Offsets before and after any change near that day (zones change at most once a day).
    const long before = zone.utc_offset(wall - 86400);
    const long after = zone.utc_offset(wall + 86400);
    std::optional<std::int64_t> best;
    for (long off : {before, after}) {
        std::int64_t t = wall - off;
        if (t + zone.utc_offset(t) == wall && (!best || t < *best))
            best = t;
    }
    if (best)
        return *best;
    // Skipped by the clock: read with the offset from before the gap, which lands as far past
    // the gap's end as the time was past its start.
    return wall - before;
}

NextRun next_daily_run(const TimeZone& zone, std::int64_t now, TimeOfDay time, std::optional<CivilDate> last_cycle_date)
{
    const CivilDate today = local_date(zone, now);
    // A last cycle dated more than a day ahead means the clock was set back far; that date no
    // longer says anything about which days have had their cycle.
    if (last_cycle_date && *last_cycle_date > date_of_days(days_of(today) + 1))
        last_cycle_date.reset();
    CivilDate date = today;
    for (;;) {
        std::int64_t at = local_instant(zone, date, time);
        if (at > now && (!last_cycle_date || date > *last_cycle_date))
            return NextRun{at, date};
        date = date_of_days(days_of(date) + 1);
    }
}

} // namespace zerun_server::service::scheduler
