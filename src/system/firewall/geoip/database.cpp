/*
 * Refreshes the GeoIP database that the xtables geoip match reads, and falls back to the data
 * already on disk when the download or build fails. A refresh goes through the tool check, the
 * data directory, the DKMS module, download and build in a temporary directory, and last the
 * loading of the module. Only a failed download or build leads to the fallback, which needs at
 * least one file or directory in the data directory to measure an age from; a failure in the other
 * steps ends the refresh.
 */
#include "system/firewall/geoip/database.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair in download_and_build
// as mismatched (a known false positive of that release).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/firewall/geoip/kernel.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/temp.hpp"
#include "tools/privilege.hpp"

namespace zerun_server::system::firewall::geoip::database {

namespace cmd = tools::command;
using kernel::ensure_xtables_addons_dkms;
using kernel::load_xt_geoip_module;

// There is no default case, so a compiler that checks enum switches can point out an enumerator
// added later. The text for reused data stands after the switch, so every path returns something.
std::string_view describe(GeoipRefreshOutcome outcome)
{
    switch (outcome) {
    case GeoipRefreshOutcome::SkippedMissingPackages:
        return "GeoIP database refresh skipped because required packages are missing";
    case GeoipRefreshOutcome::Refreshed:
        return "GeoIP database refresh completed with fresh upstream data";
    case GeoipRefreshOutcome::ReusedLocalData:
        break;
    }
    return "GeoIP database refresh finished using existing local data after the upstream refresh failed";
}

namespace {

// The error with all of its causes, each joined to the one before by ": ".
std::string full_text(const Error& e)
{
    std::string out;
    for (const auto& part : e.chain()) {
        if (!out.empty())
            out += ": ";
        out += part;
    }
    return out;
}

using cmd::args_of;

// The view is copied because stat needs a terminated string. Links are followed, so a dangling
// link counts as absent, as does a path that stat cannot reach for another reason.
bool path_exists(std::string_view path)
{
    struct stat st{};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

} // namespace

// Either of the two DKMS locations will do, but both the download and the build program are
// required.
bool geoip_tools_present()
{
    return (path_exists(DKMS_PATHS[0]) || path_exists(DKMS_PATHS[1])) && path_exists(XT_GEOIP_DL) &&
           path_exists(XT_GEOIP_BUILD);
}

// The creation error is carried out of the task in a variable, not thrown through it, so that a
// failed creation and a failed task get different contexts. The captured reference stays valid
// because the coroutine waits for the task.
Task<void> ensure_geoip_data_dir()
{
    std::optional<Error> failure;
    try {
        co_await runtime::run_blocking([&failure] {
            try {
                tools::files::ensure_dir_safe(GEOIP_DATA_DIR);
            } catch (const Error& e) {
                failure = e;
            }
        });
    } catch (...) {
        throw to_error(std::current_exception()).context("Failed to wait for GeoIP directory creation task");
    }
    if (failure)
        throw failure->context("Failed to create GeoIP directory");
}

namespace {

// A fresh, private directory for the download and build programs, which work in their current
// directory: the service's own working directory ("/") would collect their files for good.
class WorkDir {
public:
    // mkdir fails on an existing path, so the directory is always a new one. When it fails the
    // constructor throws and the destructor does not run, which means a path that belongs to
    // something else is not deleted.
    WorkDir()
    {
        path_ = tools::files::unique_temp_path("geoip", GEOIP_WORK_PARENT);
        if (::mkdir(path_.c_str(), 0700) != 0)
            throw Error::os(errno).context(fmt::format("Failed to create GeoIP work directory {}", path_));
    }
    ~WorkDir()
    {
        // The error_code form does not report failures by throwing, which a destructor must not
        // do. What cannot be removed is left behind.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec); // links below are removed, never followed
    }
    // A copy would delete the directory while the other object still uses it.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

cmd::CommandOptions geoip_program(std::string_view program, std::vector<std::string> args, std::uint64_t timeout,
                                  const std::string& dir)
{
    cmd::CommandOptions o;
    o.program = std::string(program);
    o.args = std::move(args);
    o.timeout_secs = timeout;
    o.working_dir = dir;
    return o;
}

} // namespace

// The download gets up to DOWNLOAD_ATTEMPTS tries and the build just one. Both programs run in the
// same work directory, so the build finds what the download left there.
Task<void> download_and_build_geoip_database(DownloadTiming timing)
{
    // Created and removed on the blocking pool; removed also when a step fails.
    std::shared_ptr<WorkDir> work = co_await runtime::run_blocking([] { return std::make_shared<WorkDir>(); });
    struct Remove {
        std::shared_ptr<WorkDir>& w;
        ~Remove() { w.reset(); }
    } remove{work};
    std::optional<Error> last;
    bool downloaded = false;
    for (unsigned n = 1; n <= DOWNLOAD_ATTEMPTS; ++n) {
        ZLOG_INFO(TARGET, "Downloading GeoIP database via xt_geoip_dl (attempt {}/{}, timeout {}s)", n,
                  DOWNLOAD_ATTEMPTS, timing.attempt_timeout_secs);
        try {
            auto options = geoip_program(XT_GEOIP_DL, std::vector<std::string>(), timing.attempt_timeout_secs, work->path());
            co_await cmd::run_command_with_options(std::move(options));
            downloaded = true;
            break;
        } catch (const Error& e) {
            Error wrapped = e.context(fmt::format("Failed to download GeoIP database via {}", XT_GEOIP_DL));
            ZLOG_INFO(TARGET, "GeoIP download attempt {}/{} failed: {}", n, DOWNLOAD_ATTEMPTS, wrapped);
            last = std::move(wrapped);
        }
        // The pause stands outside the handler because co_await is not allowed inside a catch
        // block. No pause follows the last attempt. The logged value is cut to whole seconds, so
        // 1500 ms reads as 1s.
        if (n < DOWNLOAD_ATTEMPTS) {
            ZLOG_INFO(TARGET, "Retrying GeoIP download in {}s", timing.pause_ms / 1000);
            co_await runtime::sleep_for_ms(timing.pause_ms);
        }
    }
    if (!downloaded)
        throw last->context(fmt::format("Failed to download GeoIP database via {} after {} attempts. Last error: {}",
                                        XT_GEOIP_DL, DOWNLOAD_ATTEMPTS, full_text(*last)));
    ZLOG_INFO(TARGET, "Building GeoIP database via xt_geoip_build (timeout {}s)", timing.build_timeout_secs);
    try {
        auto options = geoip_program(XT_GEOIP_BUILD, args_of({"-s"}), timing.build_timeout_secs, work->path());
        co_await cmd::run_command_with_options(std::move(options));
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to build GeoIP database via {}", XT_GEOIP_BUILD));
    }
}

namespace {

// Goes down the tree depth first and raises newest whenever a later time turns up, with one
// directory stream open per level. The time of a subdirectory counts, that of the starting
// directory does not.
void walk_newest(const std::string& dir, std::optional<FileTime>& newest)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        throw Error::os(errno).context(fmt::format("Failed to read {}", dir));
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (true) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Only clearing it before each call tells the two apart.
        errno = 0;
        dirent* entry = ::readdir(d);
        if (!entry) {
            if (errno != 0)
                throw Error::os(errno).context(fmt::format("Failed to iterate entries in {}", dir));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + std::string(name);
        struct stat st{};
        // lstat looks at the link itself, so a link to a directory is not entered and cannot lead
        // the walk out of the tree or into a loop.
        if (::lstat(path.c_str(), &st) != 0)
            throw Error::os(errno).context(fmt::format("Failed to inspect {}", path));
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue; // links and special files do not count
        FileTime t = FileTime(std::chrono::duration_cast<FileTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (!newest || t > *newest)
            newest = t;
        if (S_ISDIR(st.st_mode))
            walk_newest(path, newest);
    }
}

} // namespace

// Empty when the directory holds no regular file or subdirectory; the refresh then has nothing to
// fall back on.
std::optional<FileTime> newest_modification_time(const std::string& dir)
{
    std::optional<FileTime> newest;
    walk_newest(dir, newest);
    return newest;
}

// Shows the two largest units and cuts off the rest: 59 s gives "59s", 3661 s gives "1h 1m" and
// 90000 s gives "1d 1h".
std::string format_age(std::chrono::nanoseconds age)
{
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    if (secs < 60)
        return fmt::format("{}s", secs);
    if (secs < 3600)
        return fmt::format("{}m {}s", secs / 60, secs % 60);
    if (secs < 86400)
        return fmt::format("{}h {}m", secs / 3600, (secs % 3600) / 60);
    return fmt::format("{}d {}h", secs / 86400, (secs % 86400) / 3600);
}

// The older the reused data, the louder the message: info up to and including the first limit,
// warn up to and including the second, error beyond it.
void warn_reusing_local_geoip_data(const std::string& upstream_error, std::chrono::nanoseconds age)
{
    log::Level level = log::Level::error;
    if (age <= std::chrono::seconds(REUSED_DATA_INFO_AGE_SECS))
        level = log::Level::info;
    else if (age <= std::chrono::seconds(REUSED_DATA_WARN_AGE_SECS))
        level = log::Level::warn;
    ZLOG(level, TARGET,
         "GeoIP upstream refresh failed. Last upstream error: {}. Existing local GeoIP data age: {}. Reusing existing "
         "local GeoIP data",
         upstream_error, format_age(age));
}

Task<GeoipRefreshOutcome> refresh_geoip_database(DownloadTiming timing)
{
    tools::privilege::ensure_root();
    if (!geoip_tools_present()) {
        ZLOG_INFO(TARGET, "Skipping GeoIP database refresh. Required packages are missing.");
        co_return GeoipRefreshOutcome::SkippedMissingPackages;
    }
    ZLOG_INFO(TARGET, "Refreshing GeoIP database for xtables");
    co_await ensure_geoip_data_dir();
    co_await ensure_xtables_addons_dkms();

    GeoipRefreshOutcome outcome = GeoipRefreshOutcome::Refreshed;
    std::string kept_error;
    std::chrono::nanoseconds age{0};
    std::optional<Error> upstream;
    try {
        co_await download_and_build_geoip_database(timing);
    } catch (const Error& e) {
        // Kept for later because the fallback has to co_await, which a catch block does not allow.
        upstream = e;
    }
    if (upstream) {
        struct AgeResult {
            std::optional<Error> failure;
            std::optional<FileTime> newest;
            FileTime now;
        };
        AgeResult r;
        try {
            // An Error from the walk comes back inside the result, so the outer handler sees only
            // failures of the task itself.
            r = co_await runtime::run_blocking([] {
                AgeResult out;
                out.now = std::chrono::system_clock::now();
                try {
                    out.newest = newest_modification_time(std::string(GEOIP_DATA_DIR));
                } catch (const Error& e) {
                    out.failure = e;
                }
                return out;
            });
        } catch (...) {
            throw Error("Failed to wait for GeoIP database age task");
        }
        if (r.failure)
            throw *r.failure;
        // With no local data to reuse, the upstream error is the real cause and is what the caller
        // gets.
        if (!r.newest)
            throw *upstream;
        // A file time ahead of the clock gives an age of zero instead of a negative one.
        age = r.now > *r.newest ? std::chrono::duration_cast<std::chrono::nanoseconds>(r.now - *r.newest)
                                : std::chrono::nanoseconds(0);
        kept_error = full_text(*upstream);
        outcome = GeoipRefreshOutcome::ReusedLocalData;
    }
    // Needed for new and reused data alike. The outcome is logged only afterwards, so a failed
    // load is not preceded by a message that the refresh completed.
    co_await load_xt_geoip_module();
    if (outcome == GeoipRefreshOutcome::Refreshed)
        ZLOG_INFO(TARGET, "{}", describe(outcome));
    else
        warn_reusing_local_geoip_data(kept_error, age);
    co_return outcome;
}

} // namespace zerun_server::system::firewall::geoip::database
