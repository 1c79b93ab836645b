#pragma once
// The fail2ban jail: /etc/fail2ban/jail.local derived from the stock jail.conf on every run, with
// permanent bans ("bantime = -1"), a ban after two failures ("maxretry = 2") and, for a port
// other than 22, the SSH jail watching the chosen port. fail2ban checks the result before it
// replaces the old jail.local and the service is restarted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::setup::config::fail2ban {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::config::fail2ban";
inline constexpr std::string_view FAIL2BAN_DIR = "/etc/fail2ban";
inline constexpr std::string_view JAIL_CONF = "jail.conf";
inline constexpr std::string_view JAIL_LOCAL = "jail.local";
inline constexpr std::string_view SSH_JAIL_HEADER = "[sshd]";
inline constexpr std::string_view BANTIME_LINE = "bantime = -1";
inline constexpr std::string_view MAXRETRY_LINE = "maxretry = 2";
inline constexpr std::uint32_t JAIL_LOCAL_DEFAULT_MODE = 0644;
inline constexpr std::uint64_t FAIL2BAN_COMMAND_TIMEOUT_SECS = 30;

// "port = {port}".
std::string port_line(std::uint16_t port);

// Whether a line, its indentation removed, sets the INI key name: exactly the name, optional
// blanks or tabs, then "=" (so "bantime  = 10m" does, "bantime.increment = true" and
// "#bantime = 1" do not).
bool sets_ini_key(std::string_view key_text, std::string_view name);

// The jail.local lines from the jail.conf lines: every bantime and maxretry setting rewritten;
// with a port other than 22, every port setting of [sshd] rewritten, or the port line inserted
// right after the "[sshd]" header when that section has none (the header and the line appended
// when there is no such section). Section headers compare exactly, trailing blanks included.
std::vector<std::string> derive_jail_local(std::vector<std::string> lines, std::uint16_t port);

// The step: logs "Configuring Fail2ban", reads jail.conf ("Failed to read jail.conf" over the
// cause), derives jail.local, has `fail2ban-client -c {check dir} -d` read the configuration
// directory with the new jail.local in it ("Fail2ban configuration validation failed" over the
// runner's report; the old jail.local stays), moves it into place (the existing mode, else 0644)
// and runs `systemctl restart fail2ban` (its failure is the runner's report).
runtime::Task<void> configure_fail2ban(std::uint16_t port, std::string dir = std::string(FAIL2BAN_DIR));

} // namespace zerun_server::system::setup::config::fail2ban
