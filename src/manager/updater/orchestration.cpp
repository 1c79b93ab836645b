/*
 * Runs one complete update in a fixed order: the remote passes or the packaged sync, then the
 * firewall save, the MySQL log scan and the temporary file cleanup. The presence of the stored
 * login picks the branch. In the directory passes a file's failure becomes a warning, whereas an
 * error that leaves a step ends run_update and skips the steps after it.
 */
#include "manager/updater/orchestration.hpp"

#include <dirent.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "manager/credentials.hpp"
#include "manager/updater/checkmk.hpp"
#include "manager/updater/customer.hpp"
#include "manager/updater/display.hpp"
#include "manager/updater/packaged.hpp"
#include "manager/updater/paths.hpp"
#include "manager/updater/remote.hpp"
#include "system/firewall/persist.hpp"
#include "tools/analyser/mod.hpp"
#include "tools/files/temp.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::updater::orchestration {

namespace {

// As the deleter of the handle, this closes the directory on every way out of list_files, an
// exception from keep or push_back included.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Collects the whole listing before returning, so the directory is closed again before the first
// update starts and files replaced during a pass cannot disturb the reading.
template <class Keep>
std::vector<std::string> list_files(const std::string& directory, Keep keep)
{
    std::unique_ptr<DIR, DirCloser> handle(::opendir(directory.c_str()));
    if (!handle)
        throw Error::os(errno);
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr)
            break; // an entry that cannot be read ends nothing but the listing
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (!tools::text::is_valid_utf8(name))
            continue;
        // Plain concatenation: directory must end with a slash, because "/usr/bin" and z_a would
        // give /usr/binz_a.
        if (keep(name))
            out.push_back(directory + std::string(name));
    }
    return out;
}

} // namespace

std::vector<std::string> list_command_files(const std::string& directory)
{
    return list_files(directory, [](std::string_view name) { return name.starts_with(COMMAND_PREFIX); });
}

std::vector<std::string> list_script_files(const std::string& directory)
{
    // The comparison is exact, so a name such as vek.info.bak is still listed.
    return list_files(directory, [](std::string_view name) { return name != SCRIPTS_MARKER_FILE; });
}

// Title, directory and lister are taken by value, so the coroutine's frame owns them across its
// suspensions.
runtime::Task<void> update_directory_files(std::string title, std::string directory, Lister lister, bool quiet)
{
    display_info(quiet, title);
    // This call stands outside the try below: a directory that cannot be opened ends the pass and,
    // through remote_passes, the run. An empty one just yields no updates.
    const std::vector<std::string> files = lister(directory);
    for (const std::string& path : files) {
        std::optional<Error> failure;
        try {
            co_await update_remote_file(path, quiet);
        } catch (...) {
            // Exceptions of other types are caught too and turned into an Error, so none of them
            // stops the loop.
            failure = to_error(std::current_exception());
        }
        if (failure)
            display_warning(quiet, fmt::format("Error updating file {}: {}", path, format_error_full(*failure)));
    }
}

namespace {

runtime::Task<void> remote_passes(bool quiet)
{
    co_await update_directory_files("Check Zerun commands at /usr/bin/ for updates ...", "/usr/bin/",
                                    list_command_files, quiet);
    co_await update_directory_files("Check Zerun commands at /usr/sbin/ for updates ...", "/usr/sbin/",
                                    list_command_files, quiet);
    co_await update_directory_files("Check Zerun scripts for updates ...", "/srv/zerun/scripts/", list_script_files,
                                    quiet);

    display_info(quiet, "Check config file for missing commands ...");
    const UpdateRemoteFile update = [](std::string target, bool q) { return update_remote_file(std::move(target), q); };
    // The directory passes above list only what already exists, so absent commands need this step
    // of their own. Both calls add to one total: 2 missing for /usr/bin and 1 for /usr/sbin log 3,
    // and 0 logs nothing.
    std::uint64_t missing = co_await install_missing_commands("-bin", "/usr/bin", quiet, update);
    missing += co_await install_missing_commands("-sbin", "/usr/sbin", quiet, update);
    if (missing != 0)
        ZLOG_INFO(ORCHESTRATION_TARGET, "{} commands were missing", missing);

    // These two passes are stricter than the directory passes: a file that fails to update here
    // ends the run instead of leaving a warning.
    co_await update_checkmk_files(quiet);
    co_await update_customer_files(quiet);
}

// Has three outcomes: a save is reported, a not-found error becomes a warning and the run goes on,
// and any other error is rethrown, so the log scan and the cleanup do not run.
runtime::Task<void> save_firewall_rules(bool quiet)
{
    std::optional<Error> failure;
    try {
        co_await system::firewall::persist::persist_rules();
    } catch (...) {
        failure = to_error(std::current_exception());
    }
    if (!failure) {
        display_info(quiet, "Iptables saved");
        co_return;
    }
    // The kind travels with the chain: not-found anywhere below means the save tool or
    // /etc/iptables is missing, which is a host without persistence, not a failed save.
    if (failure->kind() != ErrorKind::not_found)
        throw *failure;
    display_warning(quiet, "Skipping iptables save because firewall persistence prerequisites are missing.");
    // The line for the operator leaves out the cause; this record adds the error's message.
    ZLOG_WARN(ORCHESTRATION_TARGET,
              "Skipping iptables save because firewall persistence prerequisites are missing: {}", failure->message());
}

} // namespace

runtime::Task<void> run_update(bool quiet)
{
    ZLOG_INFO(ORCHESTRATION_TARGET, "Starting Zerun update");
    display_info(quiet, "Updating Zerun files ...");
    // Held by the coroutine's frame: the end of the run, an error and the frame being destroyed
    // unfinished all switch the cache off.
    credentials::CredentialCacheGuard cache;

    if (credentials::credentials_available(DEFAULT_CREDENTIAL_NAME)) {
        co_await remote_passes(quiet);
    } else {
        display_warning(quiet, "Skipping remote updates because no login data is configured.");
        // The packaged sync deploys only to /usr/bin, /usr/sbin and /srv/zerun/scripts, so the
        // Checkmk paths stay as they are in this branch.
        co_await sync_packaged_assets(quiet);
        display_info(quiet, "Skipping Checkmk and customer updates because no login data is configured.");
    }

    co_await save_firewall_rules(quiet);
    co_await tools::analyser::analyse_mysql_log(std::string(tools::analyser::MYSQL_LOG_PATH),
                                                std::string(tools::analyser::ACCESS_LOG_PATH),
                                                std::string(tools::analyser::MYSQL_CURSOR_PATH));
    co_await tools::files::temp::cleanup_temp_dir();
    // Reached only when every step above has returned. Files that failed in a directory pass do
    // not prevent this line, as they were already reported as warnings.
    display_info(quiet, "Zerun update completed successfully");
}

} // namespace zerun_server::manager::updater::orchestration
