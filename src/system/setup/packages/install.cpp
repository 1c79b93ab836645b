/*
 * Installs, reinstalls and removes one package through apt-get, with the extra work some packages
 * need around it. install_or_reinstall first captures the resolver settings or adds the Speedtest
 * repository where the name calls for it, then runs attempt_install, and after a failure refreshes
 * the package lists and tries once more. attempt_install separates two kinds of trouble: an
 * apt-get failure is returned so that it can be retried, while a failed follow-up is thrown and
 * ends the task. Both attempts use the same resolver snapshot.
 */
#include "system/setup/packages/install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/network/config.hpp"
#include "system/setup/packages/apt.hpp"
#include "system/setup/packages/catalog.hpp"
#include "system/setup/packages/speedtest.hpp"
#include "system/setup/packages/time_sync.hpp"
#include "tools/command/runner.hpp"

namespace zerun_server::system::setup::packages::install {

namespace cmd = tools::command;
namespace file_ops = setup::config::file_ops;

namespace {

constexpr std::string_view RESOLVCONF = "resolvconf";

runtime::Task<std::string> apt_install(const std::string& name, bool reinstall)
{
    // A named local: g++ 12 mishandles a conditional's temporaries inside co_await.
    std::vector<std::string> args = reinstall ? apt::reinstall_args(name) : apt::install_args(name);
    co_return co_await cmd::run_command_noninteractive("apt-get", std::move(args), apt::APT_INSTALL_TIMEOUT);
}

// The resolver file's text: the file itself, or the final target of the link it is. Only the
// directories above /etc/resolv.conf must be free of links.
runtime::Task<std::string> read_resolver_file()
{
    const std::string path(RESOLV_CONF);
    co_await file_ops::check_path_components("/etc");
    // lstat looks at the link itself, where stat would follow it and never report one.
    const bool is_link = co_await runtime::run_blocking([&path] {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            throw Error::os(errno).context(fmt::format("Failed to inspect {}", path));
        return S_ISLNK(st.st_mode);
    });
    std::string source = path;
    if (is_link) {
        source = co_await runtime::run_blocking([&path] {
            // realpath writes up to PATH_MAX bytes including the terminator. A dangling link fails
            // here with ENOENT.
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved) == nullptr)
                throw Error::os(errno).context(fmt::format("Failed to resolve {}", path));
            return std::string(resolved);
        });
    }
    try {
        co_return co_await file_ops::read_file_to_string(source);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read {}", source));
    }
}

// One apt-get install and what follows it: the post-install work after a success (its failure is
// the task's), the resolver put back after a failure, which is then given back.
runtime::Task<std::optional<Error>> attempt_install(const std::string& name, bool reinstall,
                                                    const std::optional<std::string>& snapshot)
{
    // Carried out of the handler because C++ does not allow co_await inside a catch block, and the
    // restore below has to wait.
    std::optional<Error> failure;
    try {
        co_await apt_install(name, reinstall);
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure) {
        // Outside the try on purpose: apt-get has succeeded, so an error from here goes past the
        // caller's retry.
        co_await configure_after_install(name, snapshot);
        co_return std::nullopt;
    }
    // An error from the restore is thrown in place of the apt-get failure, so no second attempt
    // follows it.
    try {
        co_await restore_resolver_after_failed_install(name, snapshot);
    } catch (const Error& e) {
        throw e.context("Failed to restore DNS state after a partial resolvconf installation");
    }
    co_return failure;
}

} // namespace

// Reads and parses the resolver file before resolvconf can take it over. A missing file, or one
// without usable directives, gives none and the installation goes on; another read error is thrown
// and stops it before apt-get starts.
runtime::Task<std::optional<std::string>> capture_resolver_settings()
{
    std::string content;
    std::optional<Error> failure;
    try {
        content = co_await read_resolver_file();
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        if (failure->kind() == ErrorKind::not_found) {
            ZLOG_WARN(LOG_TARGET, "Skipping resolver preservation because {} does not exist.", RESOLV_CONF);
            co_return std::nullopt;
        }
        throw failure->context(fmt::format("Failed to read {}", RESOLV_CONF));
    }
    std::optional<std::string> snapshot = network::config::parse_resolver_nameservers(content);
    if (!snapshot) {
        ZLOG_WARN(LOG_TARGET, "Skipping resolver preservation because {} contains no supported resolver directives.",
                  RESOLV_CONF);
        co_return std::nullopt;
    }
    ZLOG_INFO(LOG_TARGET, "Captured resolver settings before installing resolvconf.");
    co_return snapshot;
}

runtime::Task<void> register_resolver_settings(std::optional<std::string> snapshot)
{
    if (!snapshot)
        co_return;
    try {
        // -a stores the text from standard input as a record; the -u below then runs the update
        // scripts over the stored records, so the record has to be added first.
        std::vector<std::string> args{"-a", std::string(RESOLVER_RECORD)};
        co_await cmd::run_command_with_stdin("resolvconf", std::move(args), *snapshot, RESOLVCONF_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to register temporary resolver settings after installing resolvconf");
    }
    try {
        std::vector<std::string> args{"-u"};
        co_await cmd::run_command("resolvconf", std::move(args), RESOLVCONF_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to refresh resolver configuration after installing resolvconf");
    }
    ZLOG_INFO(LOG_TARGET, "Registered temporary resolver settings after installing resolvconf.");
}

runtime::Task<void> restore_resolver_after_failed_install(std::string name, std::optional<std::string> snapshot)
{
    if (name != RESOLVCONF)
        co_return;
    std::string package(RESOLVCONF);
    // apt-get can fail although dpkg has finished setting resolvconf up. Only in that case are the
    // settings registered; when the package is not installed there is nothing to register them
    // with.
    const bool installed = co_await is_package_installed(std::move(package));
    if (!installed)
        co_return;
    co_await register_resolver_settings(std::move(snapshot));
}

// Chooses the follow-up by package name; a name not listed has none. An error from a branch fails
// the task although the package itself is installed.
runtime::Task<void> configure_after_install(std::string name, std::optional<std::string> snapshot)
{
    if (name == RESOLVCONF) {
        co_await register_resolver_settings(std::move(snapshot));
    } else if (name == "chrony") {
        co_await time_sync::configure_time_sync();
    } else if (name == "qemu-guest-agent") {
        try {
            std::vector<std::string> args{"enable", "--now", "qemu-guest-agent"};
            co_await cmd::run_command("systemctl", std::move(args), SERVICE_TIMEOUT_SECS);
        } catch (const Error& e) {
            throw e.context("Failed to enable qemu-guest-agent service");
        }
        ZLOG_INFO(LOG_TARGET, "Enabled and started qemu-guest-agent service.");
    }
}

namespace {

runtime::Task<void> install_or_reinstall(std::string name, bool reinstall)
{
    // Taken before either attempt: after a partial installation the file may no longer hold the
    // host's own settings, so the retry must not capture it again.
    std::optional<std::string> snapshot;
    if (name == RESOLVCONF)
        snapshot = co_await capture_resolver_settings();
    // The repository has to be in place before apt-get looks for the package; an error here ends
    // the task without an attempt.
    if (name == speedtest::SPEEDTEST_PACKAGE) {
        bool added = false;
        try {
            added = co_await speedtest::ensure_speedtest_repository();
        } catch (const Error& e) {
            throw e.context("Failed to configure Ookla Speedtest repository before installation");
        }
        if (added)
            ZLOG_INFO(LOG_TARGET, "Ookla Speedtest repository configured before installing diagnostics.");
        else
            ZLOG_INFO(LOG_TARGET, "Ookla Speedtest repository already configured.");
    }

    std::optional<Error> first = co_await attempt_install(name, reinstall, snapshot);
    if (!first)
        co_return;
    ZLOG_WARN(LOG_TARGET, "Initial installation attempt for {} failed: {}. Running apt-get update --fix-missing.", name,
              first->message());
    // Fetching the package lists again helps when the first attempt asked for a version the mirror
    // no longer has. If this fails there is no second attempt.
    try {
        std::vector<std::string> args{"update", "--fix-missing"};
        co_await cmd::run_command_noninteractive("apt-get", std::move(args), APT_RECOVERY_TIMEOUT_SECS);
    } catch (const Error& e) {
        ZLOG_ERROR(LOG_TARGET, "apt-get update --fix-missing failed while recovering installation of {}: {}", name,
                   e.message());
        throw Error(fmt::format("Retry: {}", e.message()));
    }
    ZLOG_INFO(LOG_TARGET, "Retrying installation for {} after apt-get update --fix-missing.", name);

    std::optional<Error> second = co_await attempt_install(name, reinstall, snapshot);
    if (!second)
        co_return;
    ZLOG_ERROR(LOG_TARGET, "Retry installation for {} failed after apt-get update --fix-missing: {}", name,
               second->message());
    // Only the second failure reaches the caller; the first is in the log. A second message "X"
    // arrives as "Retry: X".
    throw Error(fmt::format("Retry: {}", second->message()));
}

} // namespace

runtime::Task<void> install_package(std::string name)
{
    co_await install_or_reinstall(std::move(name), false);
}

runtime::Task<void> reinstall_package(std::string name)
{
    co_await install_or_reinstall(std::move(name), true);
}

runtime::Task<std::string> remove_package(std::string name)
{
    // remove, unlike purge, leaves the package's configuration files on the host.
    co_return co_await cmd::run_command_noninteractive("apt-get", apt::remove_args(name), apt::APT_REMOVE_TIMEOUT);
}

} // namespace zerun_server::system::setup::packages::install
