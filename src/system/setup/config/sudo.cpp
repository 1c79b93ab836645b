/*
 * Installs sudoers files so that a broken one does not take effect: the directory is prepared, the
 * content goes to a temporary file, visudo checks it, and only then is the target replaced. The
 * defaults file is installed for every administrator, root included; the file with the
 * administrator's own rule follows for other names. Blocking directory work runs on a worker
 * thread, and its failures come back as errors with context.
 */
#include "system/setup/config/sudo.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "error.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/config/ssh/user_discovery.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/path.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::sudo {

// The name goes in as given, so it must have passed validate_admin_username; "ops" gives "ops
// ALL=(ALL) NOPASSWD:ALL".
std::string admin_content(std::string_view admin) { return fmt::format("{} ALL=(ALL) NOPASSWD:ALL\n", admin); }

int sudoers_ownership_task(const std::string& path)
{
    // c_str() would end at the NUL, and chown would then act on a different, shorter path.
    if (path.find('\0') != std::string::npos)
        return EINVAL;
    // The error number is returned, not thrown, so the caller can tell a failed chown from a
    // failed background task.
    return ::chown(path.c_str(), 0, 0) == 0 ? 0 : errno;
}

runtime::Task<std::string> prepare_sudoers_dir(std::string dir)
{
    // Runs before the directory is created or changed, so a path it rejects is left untouched.
    co_await file_ops::check_path_components(dir);

    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        const std::string context = fmt::format("Create {} directory", dir);
        try {
            auto create = [&dir] { tools::files::ensure_dir_safe(dir); };
            co_await runtime::run_blocking(std::move(create));
        } catch (const Error& e) {
            throw e.context(context);
        } catch (...) {
            throw Error("background task failed").context(context);
        }
    }
    // Applied to an existing directory too, so the mode is the same whether or not it was just
    // created.
    if (::chmod(dir.c_str(), SUDOERS_DIR_MODE) != 0)
        throw Error::os(errno).context(fmt::format("Set permissions on {}", dir));

    // Giving a directory to root normally takes root's rights, so other users skip this step and
    // do not fail on it.
    if (::geteuid() == 0) {
        int result = 0;
        try {
            auto own = [&dir, &result] { result = sudoers_ownership_task(dir); };
            co_await runtime::run_blocking(std::move(own));
        } catch (...) {
            throw Error("background task failed").context("Join sudoers ownership task");
        }
        if (result != 0)
            throw Error::os(result).context("Set sudoers ownership");
    }
    co_return dir;
}

runtime::Task<void> install_sudoers_file(std::string target, std::string content)
{
    std::string temp = co_await file_ops::write_temp_file(target, std::move(content), SUDOERS_FILE_MODE);
    // C++ does not allow co_await inside a catch handler. The exception is kept here so that the
    // temporary file can be removed first and the same exception rethrown.
    std::exception_ptr failure;
    try {
        if (!tools::text::is_valid_utf8(temp))
            throw Error(ErrorKind::invalid_input, "Invalid path for sudoers validation");
        // With -c visudo only checks, and -f points it at the temporary file instead of the
        // system's sudoers file.
        std::vector<std::string> args = {"-c", "-f", temp};
        try {
            co_await tools::command::run_command("visudo", std::move(args), VISUDO_TIMEOUT_SECS);
        } catch (const Error& e) {
            throw e.context("Sudoers validation failed");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await file_ops::remove_temp_file(temp);
        std::rethrow_exception(failure);
    }
    // Reached only after visudo has accepted the file; until then the target keeps its former
    // content.
    co_await file_ops::replace_file(temp, target, SUDOERS_FILE_MODE);
}

runtime::Task<void> configure_sudoers(std::string admin, std::string dir)
{
    std::string prepared = co_await prepare_sudoers_dir(dir);
    co_await install_sudoers_file(tools::files::path::join(prepared, DEFAULTS_FILE), std::string(DEFAULTS_CONTENT));
    // Root needs no rule of its own, so only the defaults file is installed.
    if (admin == "root")
        co_return;
    // Must come before admin_content puts the name into a rule. A rejected name ends the call with
    // the defaults file already installed.
    ssh::user_discovery::validate_admin_username(admin);
    // The directory is checked and set up again before the second file is written.
    prepared = co_await prepare_sudoers_dir(dir);
    co_await install_sudoers_file(tools::files::path::join(prepared, ADMIN_FILE), admin_content(admin));
}

} // namespace zerun_server::system::setup::config::sudo
