/*
 * Runs the chosen setup section and then closes the session at the terminal. Every section except
 * packages leads to the reboot offer when the terminal is interactive, and the GeoIP warning comes
 * before that question so the answer can take it into account. An Error from the sections or from
 * systemctl leaves the command at once, so the screen is cleared only on a run without one.
 */
#include "cli/setup.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/store.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/firewall/configure.hpp"
#include "system/setup/mod.hpp"
#include "system/setup/ui/dialogs.hpp"
#include "tools/command/runner.hpp"
#include "tools/terminal/prompt.hpp"

namespace zerun_server::cli::setup {

namespace sections = zerun_server::system::setup;

namespace {

runtime::Task<void> offer_reboot()
{
    co_await warn_geoip_readiness_before_reboot();
    // Declining returns normally, so the caller still goes on to clear the screen.
    if (!sections::ui::confirm_dialog(REBOOT_QUESTION, false))
        co_return;
    ZLOG_INFO(SETUP_TARGET, "Reboot requested after setup, invoking systemctl reboot.");
    std::vector<std::string> args = {"reboot"};
    try {
        co_await tools::command::run_command("systemctl", std::move(args), REBOOT_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to initiate system reboot");
    }
}

// Leaves a clean screen behind the dialogs; a terminal that takes no output changes nothing.
void clear_screen()
{
    std::fwrite(CLEAR_SCREEN.data(), 1, CLEAR_SCREEN.size(), stdout);
    std::fflush(stdout);
}

} // namespace

runtime::Task<void> run_setup_command(std::optional<std::string> section_text)
{
    const sections::SetupSection section = sections::setup_section_from(section_text);
    // TERM was given its fall-back before the runtime started (see the entry), so the dialogs
    // and every program started here see it.
    co_await sections::run_setup(section);
    if (section != sections::SetupSection::Packages) {
        if (tools::terminal::is_interactive_terminal())
            co_await offer_reboot();
        else
            ZLOG_INFO(SETUP_TARGET, "Skipping reboot prompt because setup is not running in an interactive terminal.");
    }
    clear_screen();
}

runtime::Task<void> warn_geoip_readiness_before_reboot()
{
    // Only a setting equal to true leads to the check; anything else returns without output.
    if (config::store::config_geoip_enabled() != true)
        co_return;
    bool ready = true;
    try {
        ready = co_await system::firewall::check_geoip_kernel_readiness();
    } catch (const Error& e) {
        // With no result to judge by, the printed warning is skipped and the reboot question still
        // follows. Exceptions of types other than Error are not absorbed here.
        ZLOG_WARN(SETUP_TARGET, "Failed to evaluate GeoIP kernel readiness before reboot prompt: {}", e);
        co_return;
    }
    if (!ready) {
        fmt::print("Warning: GeoIP kernel readiness check failed. GeoIP rules may be unavailable after reboot until "
                   "DKMS rebuild succeeds.\n");
        // The reboot dialog comes next, so the text has to leave the stdio buffer first.
        std::fflush(stdout);
    }
}

} // namespace zerun_server::cli::setup
