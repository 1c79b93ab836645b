/*
 * Makes the speedtest package installable through Ookla's APT repository and, separately, puts the
 * helper script in place. ensure_speedtest_repository changes nothing when apt already knows the
 * package; otherwise it has the key and the source list written, refreshes the package index and
 * takes both files away again if the package still cannot be resolved. deploy_speedtest_script
 * does not depend on that path, only on the package being installed. Blocking system calls go
 * through run_blocking to keep them off the coroutine's executor.
 */
#include "system/setup/packages/speedtest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "manager/credentials.hpp"
#include "manager/downloader/download.hpp"
#include "manager/downloader/url.hpp"
#include "manager/updater/packaged.hpp"
#include "system/setup/packages/catalog.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/packages/apt.hpp"
#include "system/setup/packages/debian.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/dirs.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::packages::speedtest {

namespace cmd = tools::command;
namespace file_ops = setup::config::file_ops;

namespace {

// Takes away a file of the repository this run wrote; a failure is only logged, the caller's own
// failure is what counts.
void remove_written(std::string_view path)
{
    const std::string p(path);
    // A file that is already gone counts as removed.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
        ZLOG_WARN(LOG_TARGET, "Failed to remove {}: {}", p, os_error_text(errno));
}

// The list goes before the keyring, so that apt never finds a source whose signed-by file is
// missing.
runtime::Task<void> remove_repository()
{
    co_await runtime::run_blocking([] {
        remove_written(LIST_FILE);
        remove_written(KEYRING);
    });
    ZLOG_WARN(LOG_TARGET, "Removed the Ookla Speedtest repository again ({} and {}) because it does not work.",
              LIST_FILE, KEYRING);
}

} // namespace

// For "amd64" and "bookworm" the line reads "deb [arch=amd64 signed-by=...] ... bookworm main".
// The signed-by option ties the key to this one source, so it does not vouch for other
// repositories.
std::string repository_line(std::string_view architecture, std::string_view codename)
{
    return fmt::format("deb [arch={} signed-by={}] {} {} main\n", architecture, KEYRING, SPEEDTEST_REPOSITORY_URL,
                       codename);
}

// Returns false when the package was resolvable from the start and true when the repository had to
// be added and now provides it. Every other outcome is an exception.
runtime::Task<bool> ensure_speedtest_repository()
{
    const std::string package(SPEEDTEST_PACKAGE);
    const bool known = co_await apt::is_package_resolvable(package);
    if (known) {
        ZLOG_DEBUG(LOG_TARGET, "speedtest package already resolvable from configured repositories.");
        co_return false;
    }
    try {
        co_await configure_speedtest_repository();
    } catch (const Error& e) {
        throw e.context("Failed to configure Ookla Speedtest repository from packaged key");
    }
    std::optional<Error> failure;
    try {
        std::vector<std::string> args{"update"};
        co_await cmd::run_command_noninteractive("apt-get", std::move(args), apt::APT_UPDATE_TIMEOUT);
        // apt-get update can report success although a single source could not be fetched, so its
        // result alone does not prove that the package is available.
        const bool resolvable = co_await apt::is_package_resolvable(package);
        if (!resolvable)
            failure = Error("Speedtest package unavailable after adding Ookla repository");
    } catch (const Error& e) {
        failure = e;
    }
    // The cleanup waits until here because co_await is not allowed inside a catch block. Without
    // it, later apt-get update runs would keep trying a source that does not work.
    if (failure) {
        co_await remove_repository();
        throw *failure;
    }
    co_return true;
}

// The list file is put in place last, since it is what makes apt use the repository. By then the
// codename and architecture are known and the keyring it refers to exists, so an earlier failure
// adds no source.
runtime::Task<void> configure_speedtest_repository()
{
    std::optional<std::string> codename = co_await debian::detect_debian_codename();
    if (!codename)
        throw Error("Failed to determine Debian codename for Ookla repository setup");

    std::string architecture;
    try {
        std::vector<std::string> args{"--print-architecture"};
        // dpkg ends its output with a newline, which would otherwise break the source line inside
        // its brackets: "amd64\n" becomes "amd64".
        architecture = tools::text::trim_unicode(co_await cmd::run_command_noninteractive(
            "dpkg", std::move(args), apt::DPKG_ARCHITECTURE_TIMEOUT));
    } catch (const Error& e) {
        throw e.context("Failed to query system architecture via dpkg")
            .context("Failed to determine system architecture for Ookla repository setup");
    }

    try {
        co_await install_speedtest_key();
    } catch (const Error& e) {
        throw e.context("Failed to install Ookla repository key");
    }

    try {
        co_await tools::files::create_dir_all_async(std::string(SOURCES_DIR));
    } catch (const Error& e) {
        throw e.context("Failed to prepare APT sources directory for Ookla repository");
    }
    const std::string list(LIST_FILE);
    // An existing list file is asked for its mode, with 0644 as the fallback, and the same mode
    // goes to both the temporary file and the replacement.
    std::uint32_t mode = co_await file_ops::existing_file_mode(list, 0644);
    std::string temp;
    try {
        // The content goes to a temporary file first, so a failed write leaves the present list as
        // it was.
        temp = co_await file_ops::write_temp_file(list, repository_line(architecture, *codename), mode);
    } catch (const Error& e) {
        throw e.context("Failed to write Ookla repository list file");
    }
    try {
        co_await file_ops::replace_file(temp, list, mode);
    } catch (const Error& e) {
        throw e.context("Failed to replace Ookla repository list file");
    }
}

// Turns the packaged key into the keyring named by signed-by. The checks come before gpg runs, so
// a missing key or a linked keyring path stops the setup with nothing written to the keyring.
runtime::Task<void> install_speedtest_key()
{
    const std::string key(PACKAGED_KEY);
    const std::string keyring(KEYRING);
    const bool key_present = co_await runtime::run_blocking([&key] {
        struct stat st{};
        // Any failure of stat counts as missing, including a symbolic link whose target does not
        // exist.
        return ::stat(key.c_str(), &st) == 0;
    });
    if (!key_present)
        throw Error(fmt::format("Packaged Ookla repository key is missing at {}", key));

    try {
        co_await tools::files::create_dir_all_async(std::string(KEYRING_DIR));
    } catch (const Error& e) {
        throw e.context("Failed to prepare keyring directory for Ookla repository");
    }
    // lstat looks at the link itself where stat would follow it. When it fails, as on a first
    // installation with no keyring yet, the path counts as not being a link and gpg creates the
    // file.
    const bool keyring_is_link = co_await runtime::run_blocking([&keyring] {
        struct stat st{};
        return ::lstat(keyring.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    });
    if (keyring_is_link)
        throw Error(fmt::format("Refusing to write Ookla keyring to symlink at {}", keyring));

    try {
        // With --batch and --yes gpg overwrites a keyring from an earlier run without asking,
        // which matters because nobody can answer a prompt here. --dearmor converts the text form
        // of the key to the binary one.
        std::vector<std::string> args{"--batch", "--yes", "--dearmor", "-o", keyring, key};
        co_await cmd::run_command("gpg", std::move(args), GPG_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to dearmor packaged Ookla repository key");
    }
    try {
        co_await runtime::run_blocking([&keyring] {
            // apt checks signatures as an unprivileged user, so the keyring must be readable by
            // others whatever umask gpg ran under. errno belongs to the thread, so the error is
            // built inside the lambda where chmod failed.
            if (::chmod(keyring.c_str(), 0644) != 0)
                throw Error::os(errno);
        });
    } catch (const Error& e) {
        throw e.context("Failed to set permissions for Ookla keyring");
    }
}

// A missing speedtest package is not an error: the function logs it and returns before touching
// the file system.
runtime::Task<void> deploy_speedtest_script()
{
    std::string package(SPEEDTEST_PACKAGE);
    const bool installed = co_await is_package_installed(std::move(package));
    if (!installed) {
        ZLOG_INFO(LOG_TARGET, "Skipping speedtest.sh deployment because speedtest package is not installed.");
        co_return;
    }
    try {
        co_await tools::files::create_dir_all_async(std::string(SCRIPTS_DIR));
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to create scripts directory at {}", SCRIPTS_DIR));
    }
    // The stored login entry decides the source: the script is downloaded if the entry is
    // available and taken from the packaged copy otherwise. A failed download is reported and does
    // not fall back to the packaged copy.
    if (manager::credentials::credentials_available(MANAGER_LOGIN_ENTRY)) {
        const std::string remote = std::string(manager::downloader::MANAGER_BASE_URL) + std::string(SCRIPT_REMOTE_PATH);
        try {
            co_await manager::downloader::download::download_file_with_login(remote, std::string(SCRIPT_PATH));
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to download Speedtest helper script from {}", remote));
        }
        // Mode 700 makes the downloaded script executable for its owner and closes it to everyone
        // else.
        std::vector<std::string> args{"700", std::string(SCRIPT_PATH)};
        co_await cmd::run_command("chmod", std::move(args), CHMOD_TIMEOUT_SECS);
    } else {
        try {
            co_await manager::updater::install_packaged_file(std::string(SCRIPT_PATH), std::string(PACKAGED_SCRIPT),
                                                             true, false);
        } catch (const Error& e) {
            throw e.context("Failed to install packaged speedtest.sh");
        }
    }
    ZLOG_INFO(LOG_TARGET, "Deployed /srv/zerun/scripts/speedtest.sh for Speedtest diagnostics.");
}

} // namespace zerun_server::system::setup::packages::speedtest
