#include "system/firewall/persist.hpp"

#include "tools/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "tools/privilege.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/firewall/mod.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#include "tools/sys.hpp"

namespace zerun_server::system::firewall::persist {

namespace command = tools::command;

// Run by its bare name, found through the search path.
constexpr std::string_view SYSTEMCTL = "systemctl";

namespace {

using tools::sys::UniqueFd;

std::string_view parent_of(std::string_view path) { return path.substr(0, path.rfind('/')); }
std::string_view name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// ".{name}.tmp.{pid}.{nanoseconds}" beside the target, like every other replacement of a file.
std::string sibling_temp_path(std::string_view target)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("{}/.{}.tmp.{}.{}", parent_of(target), name_of(target), ::getpid(), ns);
}

void write_all(int fd, std::string_view data, const std::string& path)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error::os(errno).context(fmt::format("Failed to rewrite {}", path));
        if (n == 0)
            throw Error(fmt::format("Failed to rewrite {}", path));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::uint64_t strip_blocking(const std::string& path)
{
    std::string text;
    try {
        text = tools::files::read_file_beneath_root(path);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read {}", path));
    }
    StrippedRules stripped = strip_geoip_lines(text);
    if (stripped.removed == 0)
        return 0;
    UniqueFd fd;
    try {
        fd = tools::files::open_beneath_root(path, O_WRONLY | O_TRUNC, RULES_FILE_MODE);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to open {} for rewrite", path));
    }
    write_all(fd.get(), stripped.text, path);
    // The write went straight to the file; there is no buffer of ours left to flush.
    return stripped.removed;
}

// Creates the hidden file the save goes to; it must not exist yet.
void create_exclusive(const std::string& path)
{
    UniqueFd fd = tools::files::open_beneath_root(path, O_WRONLY | O_CREAT | O_EXCL, RULES_FILE_MODE);
}

// Flushes the finished file to disk, renames it over the target and flushes the directory, so
// the target is either the old rules or the whole new file, also across a power loss.
void replace_blocking(const std::string& temp, const std::string& target)
{
    {
        UniqueFd fd;
        try {
            fd = tools::files::open_beneath_root(temp, O_RDONLY, 0);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to flush {}", temp));
        }
        if (::fsync(fd.get()) != 0)
            throw Error::os(errno).context(fmt::format("Failed to flush {}", temp));
    }
    std::string dir(parent_of(target));
    UniqueFd dir_fd;
    try {
        dir_fd = tools::files::open_beneath_root(dir, O_RDONLY | O_DIRECTORY, 0);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to replace {}", target));
    }
    std::string temp_name(name_of(temp)), target_name(name_of(target));
    if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), target_name.c_str()) != 0)
        throw Error::os(errno).context(fmt::format("Failed to replace {}", target));
    if (::fsync(dir_fd.get()) != 0)
        throw Error::os(errno).context(fmt::format("Failed to flush {}", dir));
}

// Saves one family; gives the number of GeoIP match lines kept out of its file.
Task<std::uint64_t> persist_family(IpFamily family)
{
    const std::string path(rules_file(family));
    try {
        co_await runtime::run_blocking([&path] { tools::files::ensure_no_symlink_ancestors(path); });
    } catch (const Error& e) {
        throw e.context(fmt::format("Refusing to write {} rules through a symlinked path", family_label(family)));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw Error(fmt::format("Refusing to write to symlink {}", path));

    const std::string write_failed = fmt::format("Failed to write to {}", path);
    const std::string temp = sibling_temp_path(path);
    try {
        co_await runtime::run_blocking([&temp] { create_exclusive(temp); });
    } catch (const Error& e) {
        throw e.context(write_failed);
    }
    // From here on every failure removes the hidden file and leaves the old rules in place.
    std::optional<Error> failure;
    std::uint64_t removed = 0;
    try {
        std::vector<std::string> no_args;
        co_await command::run_command_to_file(resolve_tool(save_tool(family)), std::move(no_args), temp,
                                              SAVE_TIMEOUT_SECS, RULES_FILE_MODE);
    } catch (const Error& e) {
        failure = e.context(write_failed);
    }
    if (!failure) {
        try {
            removed = co_await strip_geoip_matches(temp);
        } catch (const Error& e) {
            failure = e.context(fmt::format("Failed to sanitize {}", path));
        }
    }
    if (!failure) {
        try {
            co_await runtime::run_blocking([&temp, &path] { replace_blocking(temp, path); });
        } catch (const Error& e) {
            failure = e.context(write_failed);
        }
    }
    if (failure) {
        ::unlink(temp.c_str());
        throw *failure;
    }
    co_return removed;
}

} // namespace

StrippedRules strip_geoip_lines(std::string_view text)
{
    StrippedRules out;
    out.text.reserve(text.size());
    for (std::string_view line : tools::text::split_lines(text)) {
        if (line.find(GEOIP_MATCH_TEXT) != std::string_view::npos) {
            ++out.removed;
            continue;
        }
        out.text.append(line);
        out.text.push_back('\n');
    }
    return out;
}

Task<std::uint64_t> strip_geoip_matches(std::string path)
{
    co_return co_await runtime::run_blocking([&path] { return strip_blocking(path); });
}

Task<void> persist_rules()
{
    tools::privilege::ensure_root();
    std::uint64_t v4 = co_await persist_family(IpFamily::ipv4);
    std::uint64_t v6 = co_await persist_family(IpFamily::ipv6);
    if (v4 != 0 || v6 != 0)
        ZLOG_INFO(TARGET, "Excluded {} IPv4 and {} IPv6 runtime GeoIP matches from persisted firewall rules", v4, v6);

    bool enabled = false;
    try {
        std::vector<std::string> args{"is-enabled", std::string(BOOT_RESTORE_SERVICE)};
        co_await command::run_command_quiet(std::string(SYSTEMCTL), std::move(args), SERVICE_CHECK_TIMEOUT_SECS);
        enabled = true;
    } catch (const Error&) {
        // Disabled, unknown or not answering: try to enable it.
    }
    if (enabled)
        co_return;
    std::optional<Error> enable_failure;
    try {
        std::vector<std::string> args{"enable", std::string(BOOT_RESTORE_SERVICE)};
        co_await command::run_command(std::string(SYSTEMCTL), std::move(args), SERVICE_ENABLE_TIMEOUT_SECS);
    } catch (const Error& e) {
        enable_failure = e;
    }
    if (enable_failure)
        ZLOG_WARN(TARGET, "Failed to enable {}. Firewall rules may not persist after reboot: {}", BOOT_RESTORE_SERVICE,
                  *enable_failure);
    else
        ZLOG_INFO(TARGET, "Enabled {} to restore firewall rules after reboot", BOOT_RESTORE_SERVICE);
}

} // namespace zerun_server::system::firewall::persist
