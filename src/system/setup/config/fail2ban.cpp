/*
 * Turns the lines of jail.conf into a jail.local, tries the result in a throwaway directory, and
 * only then renames it over the live file and restarts the service. configure_fail2ban keeps that
 * order; derive_jail_local works on text alone, and check_with_fail2ban builds the directory that
 * fail2ban-client reads. The existing jail.local contributes nothing but its mode, so hand edits
 * in it are lost on each run.
 */
#include "system/setup/config/fail2ban.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>

#include <fcntl.h>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/config/file_ops.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/path.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::fail2ban {

namespace {

namespace fs = std::filesystem;
namespace sys = tools::sys;

constexpr std::uint16_t DEFAULT_SSH_PORT = 22;

// The line without its leading (Unicode) white space.
std::string_view key_text_of(std::string_view line) { return line.substr(tools::text::unicode_space_run(line)); }

// A directory that reads like the configuration directory, with the candidate as its
// jail.local: every other entry is a link to the real one, so fail2ban reads exactly what it
// would read after the replacement.
struct CheckDir {
    std::string path;
    // The path stays empty until mkdtemp has succeeded. remove_all deletes the symbolic links
    // themselves and never follows them, so the real configuration survives.
    ~CheckDir()
    {
        if (!path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

void fill_check_dir(const std::string& check, const std::string& dir, const std::string& jail_local)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // The candidate takes the name jail.local; a link already there would make the O_EXCL
        // create below fail.
        if (name == JAIL_LOCAL || name.starts_with("."))
            continue;
        // The link text is dir plus the name, so dir has to be absolute: a relative one would
        // resolve from inside the check directory.
        fs::create_symlink(entry.path(), fs::path(check) / name);
    }
    sys::UniqueFd fd = sys::openat(AT_FDCWD, tools::files::path::join(check, JAIL_LOCAL),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    sys::write_all(fd.get(), jail_local);
}

std::string make_check_dir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zerun-fail2ban-check.XXXXXX";
    // mkdtemp overwrites the X's in tmpl itself and creates the directory with mode 0700.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw Error::os(errno).context("Create fail2ban check directory");
    return tmpl;
}

runtime::Task<void> check_with_fail2ban(std::string dir, std::string jail_local)
{
    CheckDir check;
    auto fill = [&check, &dir, &jail_local] {
        // Stored before filling starts, so a failure halfway still lets the destructor remove the
        // directory.
        check.path = make_check_dir();
        try {
            fill_check_dir(check.path, dir, jail_local);
        } catch (const fs::filesystem_error& e) {
            throw Error(e.what()).context("Prepare fail2ban check directory");
        }
    };
    co_await runtime::run_blocking(std::move(fill));
    std::vector<std::string> args = {"-c", check.path, "-d"};
    co_await tools::command::run_command("fail2ban-client", std::move(args), FAIL2BAN_COMMAND_TIMEOUT_SECS);
}

} // namespace

std::string port_line(std::uint16_t port) { return fmt::format("port = {}", port); }

bool sets_ini_key(std::string_view key_text, std::string_view name)
{
    if (!key_text.starts_with(name))
        return false;
    std::string_view rest = key_text.substr(name.size());
    // A bare "port" leaves nothing to search; the npos test then keeps rest[i] in range.
    std::size_t i = rest.find_first_not_of(" \t");
    return i != std::string_view::npos && rest[i] == '=';
}

std::vector<std::string> derive_jail_local(std::vector<std::string> lines, std::uint16_t port)
{
    bool in_ssh_jail = false;
    bool port_seen = false;
    const bool move_port = port != DEFAULT_SSH_PORT;
    for (std::string& line : lines) {
        // A view into line: assigning to line below invalidates it, so no branch reads it
        // afterwards.
        std::string_view key_text = key_text_of(line);
        if (key_text.empty())
            continue;
        if (key_text.front() == '[') {
            // Any other header ends the SSH section, so port settings of other jails stay as they
            // are.
            in_ssh_jail = key_text == SSH_JAIL_HEADER;
        } else if (sets_ini_key(key_text, "bantime")) {
            line = BANTIME_LINE;
        } else if (sets_ini_key(key_text, "maxretry")) {
            line = MAXRETRY_LINE;
        } else if (in_ssh_jail && sets_ini_key(key_text, "port")) {
            port_seen = true;
            if (move_port)
                line = port_line(port);
        }
    }
    // Runs after the loop because inserting invalidates its iterators. With port 2222, an [sshd]
    // section without a port setting becomes "[sshd]", "port = 2222", then its old lines.
    if (move_port && !port_seen) {
        auto header = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return key_text_of(l) == SSH_JAIL_HEADER; });
        if (header != lines.end()) {
            lines.insert(header + 1, port_line(port));
        } else {
            lines.emplace_back(SSH_JAIL_HEADER);
            lines.push_back(port_line(port));
        }
    }
    return lines;
}

runtime::Task<void> configure_fail2ban(std::uint16_t port, std::string dir)
{
    ZLOG_INFO(LOG_TARGET, "Configuring Fail2ban");
    const std::string conf_path = tools::files::path::join(dir, JAIL_CONF);
    const std::string local_path = tools::files::path::join(dir, JAIL_LOCAL);
    std::string conf;
    try {
        conf = co_await file_ops::read_file_to_string(conf_path);
    } catch (const Error& e) {
        throw e.context("Failed to read jail.conf");
    }
    std::string content = file_ops::join_lines(derive_jail_local(file_ops::split_lines(conf), port));
    std::uint32_t mode = co_await file_ops::existing_file_mode(local_path, JAIL_LOCAL_DEFAULT_MODE);

    // Checked before the temporary file exists, so a refusal leaves nothing to clean up beside the
    // target.
    try {
        co_await check_with_fail2ban(dir, content);
    } catch (const Error& e) {
        throw e.context("Fail2ban configuration validation failed");
    }

    std::string temp = co_await file_ops::write_temp_file(local_path, std::move(content), mode);
    co_await file_ops::replace_file(std::move(temp), local_path, mode);

    // The restart has to follow the rename to load the new file; if it fails, the new jail.local
    // is already in place.
    std::vector<std::string> args = {"restart", "fail2ban"};
    co_await tools::command::run_command("systemctl", std::move(args), FAIL2BAN_COMMAND_TIMEOUT_SECS);
}

} // namespace zerun_server::system::setup::config::fail2ban
