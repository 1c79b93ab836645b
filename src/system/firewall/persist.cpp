/*
 * Saves the loaded firewall rules of both families to their boot-time files, leaving out the lines
 * that match GeoIP. For each family the save tool writes into a replacement file, the text is
 * filtered there, and only then is it committed over the old rules. The same filter can also clean
 * a rules file in place. File work goes through run_blocking, while the commands are awaited
 * directly. Once both files are written, the boot restore service is enabled if it is not already.
 */
#include "system/firewall/persist.hpp"

#include "tools/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "tools/files/replace.hpp"
#include "tools/sys.hpp"

namespace zerun_server::system::firewall::persist {

namespace command = tools::command;

// Run by its bare name, found through the search path.
constexpr std::string_view SYSTEMCTL = "systemctl";

namespace {

using tools::files::AtomicReplace;
using tools::sys::UniqueFd;

// Cleans an existing rules file in place and gives the number of lines removed. It blocks, so
// strip_geoip_matches calls it through run_blocking.
std::uint64_t strip_blocking(const std::string& path)
{
    std::string text;
    try {
        text = tools::files::read_file_beneath_root(path);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read {}", path));
    }
    StrippedRules stripped = strip_geoip_lines(text);
    // With nothing to remove, the file is never opened for writing and keeps its exact bytes.
    if (stripped.removed == 0)
        return 0;
    UniqueFd fd;
    try {
        // O_TRUNC empties the file, so the text must be fully read before this point. Without
        // O_CREAT the file must already exist, and its permissions stay as they are.
        fd = tools::files::open_beneath_root(path, O_WRONLY | O_TRUNC, RULES_FILE_MODE);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to open {} for rewrite", path));
    }
    try {
        tools::sys::write_all(fd.get(), stripped.text);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to rewrite {}", path));
    }
    // The write went straight to the file; there is no buffer of ours left to flush.
    return stripped.removed;
}

// The same for the saved rules in the replacement's temporary file, by its descriptor.
std::uint64_t strip_saved(AtomicReplace& out)
{
    std::string text;
    try {
        // The save tool wrote through this same open file, which can leave the offset at the end;
        // reading has to start from 0.
        if (::lseek(out.fd(), 0, SEEK_SET) < 0)
            throw Error::os(errno);
        text = tools::files::io::read_text(out.fd());
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read {}", out.temp_path()));
    }
    StrippedRules stripped = strip_geoip_lines(text);
    if (stripped.removed == 0)
        return 0;
    try {
        // Truncating does not move the file offset, which reading has advanced. Writing at
        // explicit position 0 avoids a gap of zero bytes at the start.
        tools::sys::ftruncate(out.fd(), 0);
        tools::sys::pwrite_all(out.fd(), stripped.text, 0);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to rewrite {}", out.temp_path()));
    }
    return stripped.removed;
}

// Saves one family; gives the number of GeoIP match lines kept out of its file. The save goes to
// a hidden file beside the rules file, which is cleaned, flushed and renamed over it; every
// failure on the way removes the hidden file and leaves the old rules in place.
Task<std::uint64_t> persist_family(IpFamily family)
{
    const std::string path(rules_file(family));
    try {
        co_await runtime::run_blocking([&path] { tools::files::ensure_no_symlink_ancestors(path); });
    } catch (const Error& e) {
        throw e.context(fmt::format("Refusing to write {} rules through a symlinked path", family_label(family)));
    }
    // The ancestor check leaves out the last component, so the rules file itself is tested here. A
    // file that does not exist yet passes, as on a first save.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw Error(fmt::format("Refusing to write to symlink {}", path));

    const std::string write_failed = fmt::format("Failed to write to {}", path);
    std::optional<AtomicReplace> out;
    try {
        out = co_await runtime::run_blocking([&path] { return AtomicReplace::begin(path, RULES_FILE_MODE); });
    } catch (const Error& e) {
        throw e.context(write_failed);
    }
    try {
        std::vector<std::string> no_args;
        co_await command::run_command_to_fd(resolve_tool(save_tool(family)), std::move(no_args), out->fd(),
                                            SAVE_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context(write_failed);
    }
    std::uint64_t removed = 0;
    try {
        // Filtering must come before commit, so that the GeoIP lines never reach the live rules
        // file.
        removed = co_await runtime::run_blocking([&out] { return strip_saved(*out); });
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to sanitize {}", path));
    }
    try {
        co_await runtime::run_blocking([&out] { out->commit(); });
    } catch (const Error& e) {
        throw e.context(write_failed);
    }
    co_return removed;
}

} // namespace

// Drops each line containing GEOIP_MATCH_TEXT and counts it: three lines with one match give two
// lines and removed = 1. Kept lines all end in a newline, even if the last one had none.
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

// path is taken by value so that the coroutine owns it; the lambda's reference stays valid while
// the blocking work runs.
Task<std::uint64_t> strip_geoip_matches(std::string path)
{
    co_return co_await runtime::run_blocking([&path] { return strip_blocking(path); });
}

Task<void> persist_rules()
{
    tools::privilege::ensure_root();
    // The families are saved one after the other, so an error in IPv6 leaves the IPv4 file already
    // replaced.
    std::uint64_t v4 = co_await persist_family(IpFamily::ipv4);
    std::uint64_t v6 = co_await persist_family(IpFamily::ipv6);
    if (v4 != 0 || v6 != 0)
        ZLOG_INFO(TARGET, "Excluded {} IPv4 and {} IPv6 runtime GeoIP matches from persisted firewall rules", v4, v6);

    // The outcome is carried in a flag because C++ does not allow co_await inside a catch handler,
    // and enabling the service needs one.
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
    // A failure to enable is only logged: the rules are already saved, so the call still succeeds.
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
