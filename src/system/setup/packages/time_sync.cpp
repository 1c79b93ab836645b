/*
 * Puts the machine on the wanted time zone and gets chrony running. configure_time_sync first
 * awaits set_system_timezone, then enables and starts the service, then asks chrony to step the
 * clock. An Error in the first two stages gets context and ends the run, while a failed step is
 * retried and in the end just logged. The stat and link calls block, so they go through
 * runtime::run_blocking.
 */
#include "system/setup/packages/time_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/config/file_ops.hpp"
#include "tools/command/runner.hpp"

namespace zerun_server::system::setup::packages::time_sync {

namespace cmd = tools::command;
namespace file_ops = setup::config::file_ops;

namespace {

// Holds the temporary link as well as the final one. A rename cannot cross file systems, so this
// must stay the directory of LOCALTIME_LINK.
constexpr std::string_view LOCALTIME_DIR = "/etc";

// The zone file must exist (links followed).
void require_zone_file(const std::string& zone_file)
{
    struct stat st{};
    if (::stat(zone_file.c_str(), &st) != 0)
        throw Error::os(errno).context(fmt::format("Missing timezone data file {}", zone_file));
}

// /etc/localtime as a link to the zone file, replacing a file or link there; a directory is refused.
void link_localtime(const std::string& zone_file)
{
    const std::string target(LOCALTIME_LINK);
    struct stat st{};
    // lstat looks at the entry itself, so a link whose target is gone still counts as present. A
    // missing entry (ENOENT) is fine, since the rename creates it.
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw Error::os(errno).context(fmt::format("Failed to inspect {}", target));
    } else if (S_ISDIR(st.st_mode)) {
        throw Error(fmt::format("Refusing to replace directory {}", target));
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string temp = fmt::format("{}/.localtime.tmp.{}.{}", LOCALTIME_DIR, ::getpid(),
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // symlink fails when the name is taken, so it cannot overwrite an entry. The process id and
    // the nanoseconds in the name make a clash unlikely.
    if (::symlink(zone_file.c_str(), temp.c_str()) != 0)
        throw Error::os(errno).context(fmt::format("Failed to create symlink {} -> {}", target, zone_file));
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved first, because unlink may change errno before the error is built.
        const int saved = errno;
        ::unlink(temp.c_str());
        throw Error::os(saved).context(fmt::format("Failed to replace {}", target));
    }
    const std::string dir(LOCALTIME_DIR);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new link is already in place, so a failure to open or sync the directory is
    // not reported.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

runtime::Task<void> set_system_timezone(std::string zone)
{
    const std::string zone_file = fmt::format("/usr/share/zoneinfo/{}", zone);
    // Checked before anything is written, so a missing zone file leaves /etc/timezone and
    // /etc/localtime as they were.
    co_await runtime::run_blocking([&zone_file] { require_zone_file(zone_file); });
    const std::string timezone_file(TIMEZONE_FILE);
    try {
        co_await file_ops::write_file(timezone_file, zone + "\n", 0644);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to write {}", timezone_file));
    }
    co_await file_ops::check_path_components(std::string(LOCALTIME_DIR));
    co_await runtime::run_blocking([&zone_file] { link_localtime(zone_file); });
}

runtime::Task<void> configure_time_sync()
{
    try {
        co_await set_system_timezone(std::string(TIMEZONE_NAME));
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to set timezone to {}", TIMEZONE_NAME));
    }
    ZLOG_INFO(LOG_TARGET, "Set system timezone to {} via direct file updates.", TIMEZONE_NAME);

    try {
        std::vector<std::string> args{"enable", "--now", "chrony"};
        co_await cmd::run_command("systemctl", std::move(args), SERVICE_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to enable chrony service");
    }
    ZLOG_INFO(LOG_TARGET, "Enabled and started chrony service.");

    for (int attempt = 1; attempt <= CLOCK_STEP_ATTEMPTS; ++attempt) {
        // Carries the error out of the handler, because C++ does not allow co_await inside a catch
        // block and the pause below needs it.
        std::optional<Error> failure;
        try {
            std::vector<std::string> args{"-a", "makestep"};
            co_await cmd::run_command("chronyc", std::move(args), SERVICE_TIMEOUT_SECS);
        } catch (const Error& e) {
            failure = e;
        }
        if (!failure) {
            ZLOG_INFO(LOG_TARGET, "Applied immediate clock correction with chronyc makestep.");
            break;
        }
        // The last attempt ends without a pause: with 3 attempts there are at most 2 pauses of
        // 1000 ms. The function then returns normally.
        if (attempt == CLOCK_STEP_ATTEMPTS) {
            ZLOG_WARN(LOG_TARGET, "chronyc makestep failed after chrony installation: {}", failure->message());
            break;
        }
        ZLOG_DEBUG(LOG_TARGET, "chronyc makestep attempt {} failed after chrony installation: {}", attempt,
                   failure->message());
        co_await runtime::sleep_for_ms(CLOCK_STEP_PAUSE_MS);
    }
}

} // namespace zerun_server::system::setup::packages::time_sync
