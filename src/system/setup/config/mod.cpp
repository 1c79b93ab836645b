/*
 * Runs the configuration section of setup, taking a fixed list of steps through one progress view.
 * Most steps are spawned as tasks and awaited while the view stays open; the two inline steps
 * close it first because their dialogs need the terminal. Provisioning yields an SshAccess whose
 * admin name steers the group change and the profile and sudoers steps, and the port chosen later
 * feeds sshd, Fail2ban and the firewall. Step indices follow the order of CONFIG_STEPS, so the two
 * must change together.
 */
#include "system/setup/config/mod.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "system/firewall/configure.hpp"
#include "system/firewall/mod.hpp"
#include "system/firewall/persist.hpp"
#include "system/firewall/rules.hpp"
#include "system/setup/config/fail2ban.hpp"
#include "system/setup/config/profiles.hpp"
#include "system/setup/config/shell.hpp"
#include "system/setup/config/ssh/authorized_keys.hpp"
#include "system/setup/config/ssh/hardening.hpp"
#include "system/setup/config/ssh/provisioning.hpp"
#include "system/setup/config/ssh/user_discovery.hpp"
#include "system/setup/config/sudo.hpp"
#include "tools/accounts.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/io.hpp"

namespace zerun_server::system::setup::config {

namespace {

constexpr std::string_view PROVISIONING_TARGET = "zerun_server::system::setup::config::ssh::provisioning";

// Keeps two failures apart: a lookup that throws is rethrown with lookup_context added, while one
// that succeeds but finds nobody throws missing as the whole message.
tools::accounts::Account lookup_account(std::string_view name, std::string_view lookup_context,
                                        const std::string& missing)
{
    std::optional<tools::accounts::Account> account;
    try {
        account = tools::accounts::find_user(name);
    } catch (const Error& e) {
        throw e.context(std::string(lookup_context));
    }
    if (!account)
        throw Error(missing);
    return *account;
}

tools::accounts::Account lookup_root()
{
    return lookup_account("root", "Lookup root user in system database", "Root user is missing from the system");
}

// Marks a step done at once with a new detail text.
void skip_step(ui::ProgressView& view, const ProgressDisplay& progress, std::size_t index, std::string_view detail)
{
    view.details[index] = std::string(detail);
    view.statuses[index] = ui::StepStatus::done;
    progress.show(view);
}

// The body is spawned first so that it runs while run_step awaits its handle and keeps the view
// moving. The view must already be open, so show has to come before this call.
runtime::Task<void> run_task_step(ui::ProgressView& view, const ProgressDisplay& progress, std::size_t index,
                                  runtime::Task<void> body)
{
    runtime::JoinHandle<void> handle = runtime::spawn(std::move(body));
    co_await progress.run_step(view, index, std::move(handle));
}

// Inline steps talk to the operator through dialogs that open a terminal of their own.
void begin_inline_step(ui::ProgressView& view, const ProgressDisplay& progress, std::size_t index)
{
    view.statuses[index] = ui::StepStatus::running;
    progress.show(view);
    // Closing empties the terminal slot, so no step may go through run_step until end_inline_step
    // shows the view again.
    progress.close();
}

void end_inline_step(ui::ProgressView& view, const ProgressDisplay& progress, std::size_t index)
{
    view.statuses[index] = ui::StepStatus::done;
    progress.show(view);
}

} // namespace

ProgressDisplay terminal_progress()
{
    // The three callbacks, and copies of the ProgressDisplay, share this slot, so the terminal
    // that show opens is the one run_step uses and close gives back. An empty optional means no
    // terminal is open.
    auto slot = std::make_shared<std::optional<ui::SetupTerminal>>();
    ProgressDisplay d;
    d.show = [slot](const ui::ProgressView& view) { ui::ensure_progress_view(*slot, view); };
    // A lambda coroutine reaches its captures through the closure, not its own frame, so the
    // ProgressDisplay has to outlive the returned task. The terminal reference points into the
    // slot, so close must not run during the await.
    d.run_step = [slot](ui::ProgressView& view, std::size_t index,
                        runtime::JoinHandle<void> handle) -> runtime::Task<void> {
        ui::SetupTerminal& terminal = ui::require_progress_view(*slot);
        co_await ui::run_progress_step(terminal, view, index, std::move(handle));
    };
    d.close = [slot] {
        if (!*slot)
            return;
        // The slot is emptied before the restore, so a second close, even after a failed restore,
        // finds nothing to do.
        ui::SetupTerminal terminal = std::move(**slot);
        slot->reset();
        ui::restore_terminal(std::move(terminal));
    };
    return d;
}

ConfigSteps default_config_steps(assets::AssetServices services)
{
    ConfigSteps s;
    s.prepare_assets = [services = std::move(services)]() { return assets::prepare_assets(services); };
    // Every argument is given: g++ 12 frees a coroutine's defaulted class argument twice.
    s.configure_profiles = [](SshAccess access) {
        profiles::ProfileFiles files;
        return profiles::configure_profiles(std::move(access), std::move(files));
    };
    s.harden_bash_history = [] { return shell::harden_bash_history(std::string(shell::BASHRC_PATH)); };
    s.configure_sudoers = [](std::string admin) {
        return sudo::configure_sudoers(std::move(admin), std::string(sudo::SUDOERS_DIR));
    };
    s.harden_sshd_config = [](SshAccess access, std::uint16_t port, BeforeSshdSwitch before) {
        ssh::hardening::SshdFiles files;
        return ssh::hardening::harden_sshd_config(std::move(access), port, std::move(before), std::move(files));
    };
    s.configure_fail2ban = [](std::uint16_t port) {
        return fail2ban::configure_fail2ban(port, std::string(fail2ban::FAIL2BAN_DIR));
    };
    s.configure_firewall = [](std::uint16_t port) { return firewall::configure_firewall(port); };
    return s;
}

ConfigSection default_config_section(assets::AssetServices services)
{
    ConfigSection section;
    section.steps = default_config_steps(std::move(services));
    // The effective user id counts, so a run through sudo is treated as root.
    section.as_root = ::geteuid() == 0;
    return section;
}

// Adds the rule for each family in turn and saves once at the end, so a failure in a later family
// leaves the earlier rule running but unsaved.
runtime::Task<void> accept_ssh_port(std::uint16_t port)
{
    const std::string dport = std::to_string(port);
    for (firewall::IpFamily family : firewall::IP_FAMILIES) {
        const std::string tool = firewall::resolve_tool(firewall::rule_tool(family));
        // The rule is written once as a check and copied for the insert, so both describe the same
        // rule. For port 2222 it matches tcp with --dport 2222 and the comment SSH. If the two
        // forms drifted apart, a later check would not recognise the rule that was inserted.
        std::vector<std::string> check{"-w", "-C", "INPUT", "-p", "tcp", "--dport", dport, "-m", "comment",
                                       "--comment", "SSH", "-j", "ACCEPT"};
        std::vector<std::string> add = check;
        // Index 1 must stay the command flag. -I without a rule number inserts at the head of
        // INPUT, ahead of existing rules that might drop the port.
        add[1] = "-I";
        try {
            co_await firewall::rules::ensure_rule(tool, std::move(check), std::move(add));
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to accept SSH port {} in the {} firewall", port,
                                        firewall::family_label(family)));
        }
    }
    try {
        co_await firewall::persist::persist_rules();
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to save the firewall rules accepting SSH port {}", port));
    }
}

runtime::Task<std::optional<std::string>> read_packaged_ssh_key()
{
    const std::string path(PACKAGED_SSH_KEY_PATH);
    // Capturing path by reference works because the coroutine awaits the call while path stays in
    // its frame. Any stat failure, not just a missing file, counts as no key.
    const bool present = co_await runtime::run_blocking([&path] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    });
    if (!present)
        co_return std::nullopt;
    std::string text;
    try {
        try {
            text = co_await runtime::run_blocking([&path] { return tools::files::io::read_file_beneath_root(path); });
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to read SSH key at {}", path));
        }
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read default SSH key at {}", path));
    }
    co_return ssh::provisioning::first_nonempty_line(text);
}

// Follows a provisioning attempt that installed no key for the chosen administrator. A missing
// packaged key and a declined prompt both end in warn_missing_ssh_key; accepting returns root as
// the administrator, so the later steps no longer act on the chosen user.
runtime::Task<SshAccess> offer_root_fallback(std::string name, std::optional<std::string> packaged_key,
                                             const dialogs::Dialogs& ui)
{
    ui.show_message("SSH Key Not Configured",
                    "No SSH key was installed for the selected administrator. SSH password login is disabled, so "
                    "remote access will not be possible until a key is added.");
    if (!packaged_key) {
        ui.show_message("Root Fallback Unavailable",
                        "The packaged default SSH key is missing, so no root fallback can be installed.");
        co_return co_await ssh::provisioning::warn_missing_ssh_key(name, false, ui);
    }
    ui.show_message("Root Fallback Warning",
                    "You can install the packaged SSH key for root as a fallback. Anyone with that key will be able "
                    "to access this server as root.");
    if (!ui.confirm_dialog("Install the packaged root fallback key now?", false))
        co_return co_await ssh::provisioning::warn_missing_ssh_key(name, false, ui);
    tools::accounts::Account root = lookup_root();
    // Added beside root's existing keys, never in their place.
    co_await ssh::authorized_keys::install_authorized_key(*packaged_key, root, false);
    ZLOG_DEBUG(PROVISIONING_TARGET, "SSH key provisioning for {} fell back to root. Packaged key installed for root.",
               name);
    co_return SshAccess{"root", true};
}

runtime::Task<SshAccess> provision_admin_access(const dialogs::Dialogs& ui)
{
    // Read before the operator is asked anything, so an unreadable packaged key fails the step
    // before a choice is made.
    std::optional<std::string> packaged = co_await read_packaged_ssh_key();
    ssh::user_discovery::AccountFiles account_files;
    std::vector<std::string> candidates = co_await ssh::user_discovery::load_admin_candidates(account_files);
    std::optional<std::string> chosen = ssh::user_discovery::choose_admin(std::move(candidates), ui);
    namespace prov = ssh::provisioning;
    if (!chosen) {
        tools::accounts::Account root = lookup_root();
        prov::KeyOutcome outcome = co_await prov::provision_ssh_key("root", root, packaged, false, false, ui, prov::KeyDownloader{});
        if (outcome == prov::KeyOutcome::installed)
            co_return SshAccess{"root", true};
        co_return co_await prov::warn_missing_ssh_key("root", true, ui);
    }
    const std::string name = *chosen;
    // The account is looked up afresh, since it may have gone after the candidate list was loaded.
    tools::accounts::Account account =
        lookup_account(name, "Lookup user in system database", fmt::format("User {} no longer exists.", name));
    // The packaged key is not moved here because the root fallback below still needs it when the
    // outcome is anything but installed.
    prov::KeyOutcome outcome = co_await prov::provision_ssh_key(name, account, packaged, false, true, ui, prov::KeyDownloader{});
    if (outcome == prov::KeyOutcome::installed)
        co_return SshAccess{name, false};
    co_return co_await offer_root_fallback(name, std::move(packaged), ui);
}

runtime::Task<void> grant_group_access(std::string admin, bool as_root)
{
    // This also covers a key that fell back to root, since the admin name is then root.
    if (admin == "root") {
        ZLOG_DEBUG(assets::LOG_TARGET, "Skipping zerun group membership update for root.");
        co_return;
    }
    if (!as_root) {
        ZLOG_WARN(assets::LOG_TARGET,
                  "Skipping zerun group membership update for {} because setup does not run as root.", admin);
        co_return;
    }
    tools::accounts::Account account = lookup_account(admin, "Lookup administrator in system database",
                                                      fmt::format("User {} no longer exists.", admin));
    // The group has to exist before find_group, which supplies the member list that the id alone
    // does not give.
    const std::uint32_t gid = co_await assets::ensure_zerun_group();
    std::optional<tools::accounts::Group> group = tools::accounts::find_group(assets::ZERUN_GROUP);
    if (!group)
        throw Error("Group zerun is missing after creation");
    // Both the primary group id and the member list are passed, because a primary group does not
    // normally list its users as members.
    if (ssh::user_discovery::user_has_group(account.gid, gid, group->members, admin)) {
        ZLOG_DEBUG(assets::LOG_TARGET, "User {} already has zerun group access.", admin);
        co_return;
    }
    try {
        // -a keeps the user's other supplementary groups; -G alone would replace them with zerun.
        std::vector<std::string> args{"-aG", std::string(assets::ZERUN_GROUP), admin};
        co_await tools::command::run_command("usermod", std::move(args), GROUP_COMMAND_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to add {} to zerun group", admin));
    }
    ZLOG_INFO(assets::LOG_TARGET, "Added user {} to zerun group.", admin);
}

runtime::Task<void> run_config_section(ConfigSection section)
{
    // The section is taken by value, so these references point into the coroutine's own frame and
    // stay valid across the awaits.
    const ConfigSteps& steps = section.steps;
    const ProgressDisplay& progress = section.progress;
    ui::ProgressView view;
    view.title = std::string(PROGRESS_TITLE);
    // The three lists grow together in table order, so index 5 means Harden SSH in titles, details
    // and statuses alike.
    for (const ConfigStep& step : CONFIG_STEPS) {
        view.titles.emplace_back(step.title);
        view.details.emplace_back(step.detail);
        view.statuses.push_back(ui::StepStatus::pending);
    }
    progress.show(view);

    if (!section.as_root) {
        ZLOG_WARN(LOG_TARGET, "Skipping Zerun directory and asset preparation because setup does not run as root.");
        skip_step(view, progress, 0, "Skipped (requires root privileges)");
    } else {
        co_await run_task_step(view, progress, 0, steps.prepare_assets());
    }

    begin_inline_step(view, progress, 1);
    // Steps 2, 4 and 5 use this result, so provisioning must finish first. The admin can be root
    // even though another user was chosen, when the key fell back.
    const SshAccess access = co_await provision_admin_access(section.ui);
    co_await grant_group_access(access.admin, section.as_root);
    end_inline_step(view, progress, 1);

    co_await run_task_step(view, progress, 2, steps.configure_profiles(access));
    co_await run_task_step(view, progress, 3, steps.harden_bash_history());

    const std::string sudo_path = section.sudo_path;
    const bool has_sudo = co_await runtime::run_blocking([&sudo_path] {
        struct stat st {};
        return ::stat(sudo_path.c_str(), &st) == 0;
    });
    if (!has_sudo)
        skip_step(view, progress, 4, "Skipped (sudo not installed)");
    else
        co_await run_task_step(view, progress, 4, steps.configure_sudoers(access.admin));

    begin_inline_step(view, progress, 5);
    ZLOG_INFO(ssh::hardening::LOG_TARGET, "Configuring SSH");
    const std::uint16_t port = ssh::hardening::prompt_ssh_port(section.ui);
    // The firewall accepts the new port, running and saved, before sshd moves to it.
    BeforeSshdSwitch before_switch = [](std::uint16_t p) { return accept_ssh_port(p); };
    // Awaited directly instead of through run_task_step, because the progress terminal is closed
    // here.
    co_await steps.harden_sshd_config(access, port, std::move(before_switch));
    end_inline_step(view, progress, 5);

    // From here on sshd listens on the new port: every failure says so, so the operator knows
    // where to reconnect.
    try {
        co_await run_task_step(view, progress, 6, steps.configure_fail2ban(port));
        co_await run_task_step(view, progress, 7, steps.configure_firewall(port));
    } catch (const Error& e) {
        throw e.context(fmt::format("sshd now listens on port {}", port));
    }

    progress.close();
}

} // namespace zerun_server::system::setup::config
