#pragma once
// The configuration section of setup: eight steps in one progress view, what the steps hand from
// one to the next (the administrator and how it logs in, the SSH port), and the section runner.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "system/setup/config/assets.hpp"
#include "system/setup/config/dialogs.hpp"
#include "system/setup/ui/progress.hpp"

namespace zerun_server::system::setup::config {

// The packaged default SSH public key.
inline constexpr std::string_view PACKAGED_SSH_KEY_PATH = "/usr/share/zerun/assets/keys/zerun_default.pub";

// The administrator account and how it can log in over SSH.
struct SshAccess {
    // The account the later steps treat as the administrator ("root" when the key went to root).
    std::string admin;
    // True when this run installed an SSH key for root.
    bool root_key_login = false;

    bool operator==(const SshAccess&) const = default;
};

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::config";
inline constexpr std::string_view PROGRESS_TITLE = "Configuring system";
inline constexpr std::string_view SUDO_PATH = "/usr/bin/sudo";
inline constexpr std::uint64_t GROUP_COMMAND_TIMEOUT_SECS = 30;

struct ConfigStep {
    std::string_view title;
    std::string_view detail;
};

inline constexpr std::array<ConfigStep, 8> CONFIG_STEPS = {{
    {"Prepare Zerun assets", "Directories and Zerun binaries"},
    {"Provision admin SSH", "Deploy administrator keys and group access"},
    {"Configure profiles", "Login banners and warnings"},
    {"Harden Bash history", "Global HISTIGNORE"},
    {"Configure sudoers", "Sudo logging and drop-ins"},
    {"Harden SSH", "Adjust sshd_config"},
    {"Configure Fail2ban", "Permanent bans for SSH"},
    {"Configure firewall", "Apply firewall rules"},
}};

// The progress view as the runner drives it. The program's one (terminal_progress) keeps the open
// terminal in a slot; tests record the calls instead.
struct ProgressDisplay {
    // Draws the view, opening the terminal when none is open.
    std::function<void(const ui::ProgressView&)> show;
    // Awaits a running step task with the view moving ("Progress view must be active for
    // configuration tasks" when no terminal is open).
    std::function<runtime::Task<void>(ui::ProgressView&, std::size_t, runtime::JoinHandle<void>)> run_step;
    // Closes the open terminal, if any (before the dialogs of an inline step, and at the end).
    std::function<void()> close;
};

ProgressDisplay terminal_progress();

// Called with the new SSH port after sshd's new configuration has been validated and before sshd
// restarts on it.
using BeforeSshdSwitch = std::function<runtime::Task<void>(std::uint16_t port)>;

// The step bodies, each as its own task. default_config_steps gives the real ones.
struct ConfigSteps {
    std::function<runtime::Task<void>()> prepare_assets;
    std::function<runtime::Task<void>(SshAccess)> configure_profiles;
    std::function<runtime::Task<void>()> harden_bash_history;
    std::function<runtime::Task<void>(std::string admin)> configure_sudoers;
    std::function<runtime::Task<void>(SshAccess, std::uint16_t port, BeforeSshdSwitch)> harden_sshd_config;
    std::function<runtime::Task<void>(std::uint16_t port)> configure_fail2ban;
    std::function<runtime::Task<void>(std::uint16_t port)> configure_firewall;
};

ConfigSteps default_config_steps(assets::AssetServices services);

struct ConfigSection {
    ConfigSteps steps;
    dialogs::Dialogs ui = dialogs::terminal_dialogs();
    ProgressDisplay progress = terminal_progress();
    // Whether setup runs as root (the asset step and the group change need it).
    bool as_root = true;
    // Where the section looks for sudo.
    std::string sudo_path = std::string(SUDO_PATH);
};

// The section as the command line runs it: the real steps with the manager's operations, the
// terminal dialogs and the terminal progress view.
ConfigSection default_config_section(assets::AssetServices services);

// Accepts TCP to the port in the running rules of both families (an accept rule at the head of
// INPUT, everything else kept) and saves the rules, so sshd never listens on a port the firewall
// refuses, not even after a reboot.
runtime::Task<void> accept_ssh_port(std::uint16_t port);

// The packaged default SSH key's first non-empty line; none when the file is absent or blank.
runtime::Task<std::optional<std::string>> read_packaged_ssh_key();
runtime::Task<SshAccess> provision_admin_access(const dialogs::Dialogs& ui);
runtime::Task<SshAccess> offer_root_fallback(std::string name, std::optional<std::string> packaged_key,
                                             const dialogs::Dialogs& ui);
// Adds the administrator to the zerun group (created when missing); nothing for root or when
// setup does not run as root.
runtime::Task<void> grant_group_access(std::string admin, bool as_root);

// Runs the eight steps in order and fails with the first failure. Once sshd has been restarted on
// the chosen port, a later failure carries "sshd now listens on port {}" above its own message.
runtime::Task<void> run_config_section(ConfigSection section);

} // namespace zerun_server::system::setup::config
