#pragma once
// The SSH daemon: the operator's choice of port, and the hardening of /etc/ssh/sshd_config's
// global part (the chosen port, root only as the key provisioning decided, no passwords, no TCP
// forwarding, a fixed set of modern ciphers, key exchanges and MACs), edited line by line and
// checked by sshd itself before it replaces the file.
//
// Switching the daemon to a new port is split in three so that nobody is locked out: the
// prepared file is validated while nothing on disk has changed yet; then the caller makes the new
// port reachable (running and saved firewall rules); only then is the file moved into place and
// the daemon restarted. harden_sshd_config runs the three in that order with the caller's
// firewall work in between; prepare, commit and restart are also there on their own.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "system/setup/config/dialogs.hpp"
#include "system/setup/config/mod.hpp"

namespace zerun_server::system::setup::config::ssh::hardening {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::config::ssh::hardening";

inline constexpr std::uint16_t DEFAULT_SSH_PORT = 22;
inline constexpr std::string_view SSHD_CONFIG_PATH = "/etc/ssh/sshd_config";
// sshd refuses to check a configuration without its privilege-separation directory, which
// systemd creates only while the daemon runs.
inline constexpr std::string_view SSHD_PRIVSEP_DIR = "/run/sshd";
inline constexpr std::uint32_t SSHD_CONFIG_DEFAULT_MODE = 0600;
inline constexpr std::uint64_t SSHD_COMMAND_TIMEOUT_SECS = 30;

inline constexpr std::string_view SSHD_CIPHERS =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
inline constexpr std::string_view SSHD_KEX_ALGORITHMS =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,"
    "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512";
inline constexpr std::string_view SSHD_MACS =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";

// One directive set in the global part; a missing one goes after the last line of its anchor.
struct SshdDirective {
    std::string key;
    std::string value;
    std::optional<std::string> anchor;
};

// The trimmed text as a port from 1 to 65535. Fails with "Invalid SSH port number" over the
// number parser's text, or "SSH port must be between 1 and 65535" for 0.
std::uint16_t parse_ssh_port(std::string_view text);

// Asks whether to keep port 22 and, if not, for the port (Esc in the input means 22). A refused
// text or a dialog failure is the error; nothing is asked twice.
std::uint16_t prompt_ssh_port(const dialogs::Dialogs& ui = dialogs::terminal_dialogs());

// The longest prefix of the line made of (Unicode) white space.
std::string_view leading_whitespace(std::string_view line);

// Sets key to value in the global part of the lines (before the first line that, after its
// indentation, begins "Match "): the first line whose key (first token, after an optional "#")
// is key becomes "{indentation}{key} {value}" and every later one there is deleted; without one,
// the line is inserted after the last line of the anchor key (an uncommented one preferred) or
// else at the end of the global part. Keys compare exactly. Cannot fail.
void set_sshd_directive(std::vector<std::string>& lines, std::string_view key, std::string_view value,
                        const std::optional<std::string>& anchor);

// The seven directives, in the order they are applied.
std::array<SshdDirective, 7> sshd_hardening(std::uint16_t port, std::string_view permit_root_login);

// The lines with every directive of sshd_hardening set.
void apply_sshd_hardening(std::vector<std::string>& lines, std::uint16_t port, std::string_view permit_root_login);

// "prohibit-password" when this run installed a key for root, or when the administrator is root
// and root's authorized_keys already holds a key sshd can use (so root keeps its way in);
// otherwise "no".
std::string permit_root_login_for(const SshAccess& access, bool root_holds_key);

// Checks the effective settings that `sshd -T` printed against what the edit meant: every port
// and every listen address on the chosen port only, PermitRootLogin as chosen, no passwords, no
// TCP forwarding. A drop-in, a lower-case or "Key=value" line, a Match block opened with a tab or
// a ListenAddress with a port of its own can each defeat the edit. Fails with "sshd configuration
// does not take effect" over what differs ("effective {key} is {value}, expected {expected}").
void check_effective_sshd_settings(std::string_view sshd_t_output, std::uint16_t port,
                                   std::string_view permit_root_login);

// Where the step reads and writes; the defaults are the host's.
struct SshdFiles {
    std::string config = std::string(SSHD_CONFIG_PATH);
    std::string privsep_dir = std::string(SSHD_PRIVSEP_DIR);
    // Root's authorized_keys; empty means root's home directory from the user database joined
    // with ".ssh/authorized_keys".
    std::string root_authorized_keys;
};

// A hardened configuration written beside the real one and accepted by sshd, not yet in place.
struct PreparedSshdConfig {
    std::string temp_path;
    std::string target;
    std::uint32_t mode = SSHD_CONFIG_DEFAULT_MODE;
    std::uint16_t port = DEFAULT_SSH_PORT;
    std::string permit_root_login;
};

// Reads the configuration, applies the hardening, writes it to a temporary file beside it (the
// existing file's mode, else 0600), creates the privilege-separation directory (0755, root) when
// it is missing, and has sshd check it: `sshd -t -f TEMP`, then `sshd -T -f TEMP` against
// check_effective_sshd_settings. The real configuration is not touched; on any failure the
// temporary file is gone again. Errors: "Failed to read sshd_config" (over the reader's error),
// "Failed to read {root authorized_keys}", the file layer's errors, "Invalid path for sshd
// validation", "Create {privsep dir}", "sshd configuration validation failed" (over the
// runner's report), "sshd configuration does not take effect".
runtime::Task<PreparedSshdConfig> prepare_sshd_config(SshAccess access, std::uint16_t port, SshdFiles files = {});

// Moves the prepared file over the configuration (the file layer's replace_file and its errors).
runtime::Task<void> commit_sshd_config(PreparedSshdConfig prepared);

// Removes the prepared file without using it. Never fails.
runtime::Task<void> discard_sshd_config(PreparedSshdConfig prepared);

// `systemctl restart ssh`; its failure is the runner's report.
runtime::Task<void> restart_sshd();

// Work to do once the new configuration is known to be good and before it takes effect: make
// the port reachable in the running and the saved firewall rules, in addition to whatever they
// accept now (sshd still listens on the old port until the restart, and stays there if the
// restart fails), so that neither the running daemon nor the one started after a reboot is ever
// behind a firewall that refuses its port. Once this step has returned, the daemon listens on
// the new port: a later failure of the section should say so ("sshd now listens on port {}").
using BeforeSshdSwitch = std::function<runtime::Task<void>(std::uint16_t port)>;

// The whole step: prepare_sshd_config; then before_switch (when given) with the port; then
// commit_sshd_config and restart_sshd. A failure of before_switch discards the prepared file and
// is returned unchanged: sshd_config and the daemon are as they were.
runtime::Task<void> harden_sshd_config(SshAccess access, std::uint16_t port, BeforeSshdSwitch before_switch,
                                       SshdFiles files = {});

} // namespace zerun_server::system::setup::config::ssh::hardening
