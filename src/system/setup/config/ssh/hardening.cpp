/*
 * Edits sshd_config in memory, tries the result with sshd and puts it in place only afterwards.
 * prepare_sshd_config reads the file, settles root's login rule, sends each directive through
 * set_sshd_directive and writes a temporary file, which validate_with_sshd has sshd parse and
 * print back. The PreparedSshdConfig it returns carries the temporary path, and its holder must
 * end it with commit_sshd_config or discard_sshd_config. harden_sshd_config joins these steps,
 * runs the caller's callback between check and commit, and restarts the daemon last.
 */
#include "system/setup/config/ssh/hardening.hpp"

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/config/ssh/authorized_keys.hpp"
#include "tools/accounts.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::ssh::hardening {

namespace {

namespace sys = tools::sys;
namespace text = tools::text;

constexpr std::uint32_t PRIVSEP_DIR_MODE = 0755;
constexpr std::string_view PROHIBIT_PASSWORD = "prohibit-password";

// Length in bytes of the run at the start of s: white space when space is true, other characters
// when it is false.
std::size_t span_of(std::string_view s, bool space) { return text::unicode_space_run(s, space); }

// key is a view into the line it was taken from, so it must not be used after that line has been
// changed or erased.
struct LineKey {
    std::string_view key;
    bool commented = false;
};

// "  # Port 22" gives key "Port" with commented set. Only one "#" is removed, so "## Port 22"
// gives the key "#" and matches no directive; a blank line gives an empty key.
LineKey key_of(std::string_view line)
{
    std::string_view rest = line.substr(span_of(line, true));
    LineKey out;
    if (!rest.empty() && rest.front() == '#') {
        out.commented = true;
        rest.remove_prefix(1);
        rest.remove_prefix(span_of(rest, true));
    }
    out.key = rest.substr(0, span_of(rest, false));
    return out;
}

bool is_match_line(std::string_view line)
{
    // A commented "#Match " does not count, since the "#" comes first, and so does not end the
    // global part.
    std::string_view rest = line.substr(span_of(line, true));
    return rest.substr(0, 6) == "Match ";
}

std::string directive_line(std::string_view indent, std::string_view key, std::string_view value)
{
    std::string out;
    out.reserve(indent.size() + key.size() + value.size() + 1);
    out.append(indent).append(key).append(" ").append(value);
    return out;
}

// Whether root's authorized_keys already lets root in with a key; a missing file (or ~/.ssh)
// means no.
runtime::Task<bool> root_holds_key(SshdFiles files)
{
    std::string path = files.root_authorized_keys;
    if (path.empty()) {
        std::optional<tools::accounts::Account> root =
            with_context("Lookup root user in system database", [] { return tools::accounts::find_user("root"); });
        if (!root)
            throw Error(ErrorKind::not_found, "Root user is missing from the system");
        path = tools::files::path::join(tools::files::path::join(root->home, ".ssh"), "authorized_keys");
    }
    std::optional<std::string> content;
    try {
        content = co_await file_ops::read_file_to_string(path);
    } catch (const Error& e) {
        // Other read failures stop the preparation. Taking them for "no key" could set
        // PermitRootLogin to "no" and shut out a root administrator whose key is there.
        if (e.kind() != ErrorKind::not_found)
            throw;
    }
    bool found = content && authorized_keys::holds_usable_key(*content);
    if (found)
        ZLOG_INFO(LOG_TARGET, "Root already holds an SSH key in {}; root keeps key login", path);
    co_return found;
}

void ensure_privsep_dir_blocking(const std::string& dir)
{
    with_context(fmt::format("Create {}", dir), [&] {
        tools::files::io::Beneath at = tools::files::io::open_parent_beneath_root(dir);
        try {
            sys::mkdirat(at.dir.get(), at.name, PRIVSEP_DIR_MODE);
        } catch (const Error& e) {
            // A directory that already exists is left with the mode it has.
            if (e.os_error() == EEXIST)
                return;
            throw;
        }
        // Whatever the umask: sshd wants it not writable by others.
        sys::UniqueFd fd = sys::openat(at.dir.get(), at.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // mkdirat's mode is cut by the umask: with 077, 0755 would become 0700. fchmod is not
        // affected by it.
        sys::fchmod(fd.get(), PRIVSEP_DIR_MODE);
    });
}

runtime::Task<void> validate_with_sshd(std::string temp, std::string privsep_dir, std::uint16_t port,
                                       std::string permit_root_login)
{
    if (!text::is_valid_utf8(temp))
        throw Error(ErrorKind::invalid_input, "Invalid path for sshd validation");
    // This has to come before the sshd calls, which would otherwise fail for the missing directory
    // whatever the configuration says.
    auto ensure = [&privsep_dir] { ensure_privsep_dir_blocking(privsep_dir); };
    co_await runtime::run_blocking(std::move(ensure));

    std::vector<std::string> test_args = {"-t", "-f", temp};
    std::vector<std::string> dump_args = {"-T", "-f", temp};
    std::string effective;
    try {
        // Two runs, because a file can be valid and still not have the intended effect: -t checks
        // it, -T prints the settings that result.
        co_await tools::command::run_command("sshd", std::move(test_args), SSHD_COMMAND_TIMEOUT_SECS);
        effective = co_await tools::command::run_command("sshd", std::move(dump_args), SSHD_COMMAND_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("sshd configuration validation failed");
    }
    // Outside the try block, so a wrong setting is reported under its own heading and not as a
    // failed validation.
    check_effective_sshd_settings(effective, port, permit_root_login);
}

} // namespace

std::uint16_t parse_ssh_port(std::string_view input)
{
    std::string trimmed = text::trim_unicode(input);
    // The parser is given 65535 as its limit, so the cast below loses nothing. " 2222 " gives
    // 2222; "70000" fails here, while "0" passes and is refused by the next test.
    std::uint64_t value = with_context("Invalid SSH port number",
                                       [&] { return text::parse_unsigned_decimal(trimmed, UINT16_MAX); });
    if (value == 0)
        throw Error(ErrorKind::invalid_input, "SSH port must be between 1 and 65535");
    return static_cast<std::uint16_t>(value);
}

std::uint16_t prompt_ssh_port(const dialogs::Dialogs& ui)
{
    if (ui.confirm_dialog("Use default SSH port 22?", true))
        return DEFAULT_SSH_PORT;
    return parse_ssh_port(ui.input_dialog("Enter SSH port", "22"));
}

std::string_view leading_whitespace(std::string_view line) { return line.substr(0, span_of(line, true)); }

// One pass collects positions, and the lines change only after it. With "#Port 22" at index 3,
// "Port 22" at 8 and the value 2222, index 3 becomes "Port 2222" and 8 is erased. Clearing later
// lines matters most for Port, since sshd listens on every port it is given.
void set_sshd_directive(std::vector<std::string>& lines, std::string_view key, std::string_view value,
                        const std::optional<std::string>& anchor)
{
    std::size_t limit = lines.size();
    std::optional<std::size_t> match;
    std::vector<std::size_t> duplicates;
    std::optional<std::size_t> last_anchor_plain;
    std::optional<std::size_t> last_anchor_commented;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines from here on belong to a Match block and apply only under its condition, so they
        // are neither changed nor used as an anchor.
        if (is_match_line(lines[i])) {
            limit = i;
            break;
        }
        LineKey k = key_of(lines[i]);
        if (k.key == key) {
            if (match)
                duplicates.push_back(i);
            else
                match = i;
        }
        if (anchor && k.key == *anchor)
            (k.commented ? last_anchor_commented : last_anchor_plain) = i;
    }

    if (match) {
        std::string& line = lines[*match];
        // The new text is built completely before it is assigned, so the indentation view into the
        // old line is still valid while it is read.
        line = directive_line(leading_whitespace(line), key, value);
        // Erased from the back, so that the remaining indexes stay right: with 4 and 7, erasing 4
        // first would move the other line to 6.
        for (auto it = duplicates.rbegin(); it != duplicates.rend(); ++it)
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
        return;
    }
    // Without an anchor the new line goes directly before the first Match line, or at the end when
    // there is none. Placed any later it would become part of the Match block.
    std::size_t at = limit;
    if (anchor) {
        if (last_anchor_plain)
            at = *last_anchor_plain + 1;
        else if (last_anchor_commented)
            at = *last_anchor_commented + 1;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), directive_line("", key, value));
}

// The order matters for the last three: an anchor has to be set before the directive that names
// it. Ciphers is then present as an uncommented line, so a missing KexAlgorithms lands right below
// it, and a missing MACs below that.
std::array<SshdDirective, 7> sshd_hardening(std::uint16_t port, std::string_view permit_root_login)
{
    return {{
        {"Port", std::to_string(port), std::nullopt},
        {"PermitRootLogin", std::string(permit_root_login), std::nullopt},
        {"PasswordAuthentication", "no", std::nullopt},
        {"AllowTcpForwarding", "no", std::nullopt},
        {"Ciphers", std::string(SSHD_CIPHERS), std::nullopt},
        {"KexAlgorithms", std::string(SSHD_KEX_ALGORITHMS), std::string("Ciphers")},
        {"MACs", std::string(SSHD_MACS), std::string("KexAlgorithms")},
    }};
}

void apply_sshd_hardening(std::vector<std::string>& lines, std::uint16_t port, std::string_view permit_root_login)
{
    // Each call scans the lines afresh, so insertions and deletions by earlier directives need no
    // tracking. Applying the same values a second time changes nothing.
    for (const SshdDirective& d : sshd_hardening(port, permit_root_login))
        set_sshd_directive(lines, d.key, d.value, d.anchor);
}

std::string permit_root_login_for(const SshAccess& access, bool root_holds_key)
{
    if (access.root_key_login || (access.admin == "root" && root_holds_key))
        return std::string(PROHIBIT_PASSWORD);
    return "no";
}

void check_effective_sshd_settings(std::string_view output, std::uint16_t port, std::string_view permit_root_login)
{
    const std::string port_text = std::to_string(port);
    std::vector<std::string> ports;
    std::vector<std::string> differences;
    std::optional<std::string> root_login, passwords, forwarding;
    for (std::string_view line : text::split_lines(output)) {
        // sshd -T prints a lower-case keyword, one blank and the value. Only the first blank
        // splits, so a value that contains blanks stays whole.
        std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, blank);
        std::string_view value = line.substr(blank + 1);
        if (key == "port") {
            ports.emplace_back(value);
        } else if (key == "listenaddress") {
            // The last colon is taken because IPv6 addresses contain colons themselves:
            // "[::]:2222" gives "2222".
            std::size_t colon = value.rfind(':');
            if (colon == std::string_view::npos || value.substr(colon + 1) != port_text)
                differences.push_back(fmt::format("effective listenaddress is {}, expected port {}", value, port_text));
        } else if (key == "permitrootlogin") {
            root_login.emplace(value);
        } else if (key == "passwordauthentication") {
            passwords.emplace(value);
        } else if (key == "allowtcpforwarding") {
            forwarding.emplace(value);
        }
    }
    // At least one port must be printed and all must be equal to the chosen one. Ports 22 and 2222
    // with 2222 chosen fail as "effective port is 22 2222, expected 2222".
    bool port_ok = !ports.empty();
    for (const std::string& p : ports)
        port_ok = port_ok && p == port_text;
    if (!port_ok) {
        std::string listed;
        for (const std::string& p : ports)
            listed += (listed.empty() ? "" : " ") + p;
        // Put in front, so the port is reported before listen addresses that were already noted
        // during the scan.
        differences.insert(differences.begin(), fmt::format("effective port is {}, expected {}",
                                                            listed.empty() ? "missing" : listed, port_text));
    }
    // A setting that was not printed counts as a difference, reported as "missing". An empty
    // synonym means that only the expected text is accepted.
    auto expect = [&differences](std::string_view key, const std::optional<std::string>& actual,
                                 std::string_view expected, std::string_view synonym) {
        if (actual && (*actual == expected || (!synonym.empty() && *actual == synonym)))
            return;
        differences.push_back(fmt::format("effective {} is {}, expected {}", key, actual ? *actual : "missing", expected));
    };
    // sshd prints prohibit-password by its older name.
    expect("permitrootlogin", root_login, permit_root_login,
           permit_root_login == PROHIBIT_PASSWORD ? std::string_view("without-password") : std::string_view());
    expect("passwordauthentication", passwords, "no", "");
    expect("allowtcpforwarding", forwarding, "no", "");
    if (differences.empty())
        return;
    // Built from the last difference outwards, as each context call wraps the error so far.
    // Differences A, B and C start as C, then get B and A around them, so they read in the order
    // found under the final heading.
    Error error(ErrorKind::invalid_data, differences.back());
    for (auto it = differences.rbegin() + 1; it != differences.rend(); ++it)
        error = error.context(*it);
    throw error.context("sshd configuration does not take effect");
}

runtime::Task<PreparedSshdConfig> prepare_sshd_config(SshAccess access, std::uint16_t port, SshdFiles files)
{
    std::string content;
    try {
        content = co_await file_ops::read_file_to_string(files.config);
    } catch (const Error& e) {
        throw e.context("Failed to read sshd_config");
    }
    bool root_key = false;
    // Root's key file is read only when it can change the answer: with a key just installed for
    // root, or with another administrator, permit_root_login_for does not depend on it.
    if (!access.root_key_login && access.admin == "root")
        root_key = co_await root_holds_key(files);

    PreparedSshdConfig prepared;
    prepared.target = files.config;
    prepared.port = port;
    prepared.permit_root_login = permit_root_login_for(access, root_key);

    std::vector<std::string> lines = file_ops::split_lines(content);
    apply_sshd_hardening(lines, port, prepared.permit_root_login);
    prepared.mode = co_await file_ops::existing_file_mode(files.config, SSHD_CONFIG_DEFAULT_MODE);
    prepared.temp_path = co_await file_ops::write_temp_file(files.config, file_ops::join_lines(lines), prepared.mode);

    // C++ does not allow co_await inside a catch block, so the failure is kept, the temporary file
    // is removed after the block, and then the same exception goes on to the caller.
    std::exception_ptr failure;
    try {
        co_await validate_with_sshd(prepared.temp_path, files.privsep_dir, port, prepared.permit_root_login);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await file_ops::remove_temp_file(prepared.temp_path);
        std::rethrow_exception(failure);
    }
    co_return prepared;
}

// Uses up the prepared file: temp_path must not be committed or discarded again afterwards.
runtime::Task<void> commit_sshd_config(PreparedSshdConfig prepared)
{
    co_await file_ops::replace_file(prepared.temp_path, prepared.target, prepared.mode);
}

runtime::Task<void> discard_sshd_config(PreparedSshdConfig prepared)
{
    co_await file_ops::remove_temp_file(prepared.temp_path);
}

runtime::Task<void> restart_sshd()
{
    std::vector<std::string> args = {"restart", "ssh"};
    co_await tools::command::run_command("systemctl", std::move(args), SSHD_COMMAND_TIMEOUT_SECS);
}

runtime::Task<void> harden_sshd_config(SshAccess access, std::uint16_t port, BeforeSshdSwitch before_switch,
                                       SshdFiles files)
{
    // Nothing is left to undo when this throws, since the temporary file is removed there and
    // before_switch has not run yet.
    PreparedSshdConfig prepared = co_await prepare_sshd_config(std::move(access), port, std::move(files));
    if (before_switch) {
        std::exception_ptr failure;
        try {
            co_await before_switch(port);
        } catch (...) {
            // Kept for later for the same reason as in prepare_sshd_config: the discard has to be
            // awaited outside the handler.
            failure = std::current_exception();
        }
        if (failure) {
            co_await discard_sshd_config(prepared);
            std::rethrow_exception(failure);
        }
    }
    // A failed commit throws before the restart, so the daemon keeps running with the settings it
    // has loaded. If the restart fails, the new configuration is already in place and is not
    // rolled back.
    co_await commit_sshd_config(prepared);
    co_await restart_sshd();
}

} // namespace zerun_server::system::setup::config::ssh::hardening
