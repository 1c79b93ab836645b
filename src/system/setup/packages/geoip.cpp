/*
 * Decides whether GeoIP firewall support can be used, stores the decision and prepares the support
 * on screen. configure_geoip_support drives it: Secure Boot state first, then the question, then
 * the two steps of run_steps. Secure Boot being on ends the work with the flag off, while an
 * unreadable or invalid state still leads to the question. One ProgressView is shared by the
 * steps, the drawing and the failure path, which reads from its statuses whether a step failed.
 */
#include "system/setup/packages/geoip.hpp"

#include <fcntl.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "config/store.hpp"
#include "log.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "system/setup/ui/dialogs.hpp"
#include "tools/sys.hpp"

namespace zerun_server::system::setup::packages::geoip {

namespace fw = firewall::geoip;
using fw::GeoipRefreshOutcome;

namespace {

// The variable is a few bytes; more than this is not one.
constexpr std::size_t EFIVAR_READ_LIMIT = 4096;

std::string read_efivar()
{
    const tools::sys::UniqueFd fd = tools::sys::openat(AT_FDCWD, SECURE_BOOT_EFIVAR, O_RDONLY | O_CLOEXEC);
    std::string content;
    char buf[512];
    // The limit is tested before each read, so after short reads the content can end up to 511
    // bytes over it.
    while (content.size() < EFIVAR_READ_LIMIT) {
        const std::size_t n = tools::sys::read_some(fd.get(), buf);
        if (n == 0)
            break;
        content.append(buf, n);
    }
    return content;
}

runtime::Task<void> store_flag(bool value)
{
    co_await runtime::run_blocking([value] { config::store::set_config_flag(value); });
}

// Runs one step's body as the view's step `index` and gives its value.
template <class T>
runtime::Task<T> run_step(ui::SetupTerminal& terminal, ui::ProgressView& view, std::size_t index, runtime::Task<T> body)
{
    // Shared ownership keeps the slot alive for whichever of this coroutine and the spawned task
    // ends last.
    auto slot = std::make_shared<std::optional<T>>();
    runtime::JoinHandle<void> task = runtime::spawn(runtime::detail::store_result(std::move(body), slot));
    co_await ui::run_progress_step(terminal, view, index, std::move(task));
    // Dereferencing needs a filled slot: run_progress_step may return normally only once the task
    // has stored its value, and must throw when the body failed.
    co_return std::move(**slot);
}

// Gives a value only because run_step keeps its result in std::optional<T>, which cannot hold
// void.
runtime::Task<bool> prepare_support()
{
    co_await fw::prepare_geoip_support();
    co_return true;
}

// refresh stays empty when packages were installed and the full preparation ran; outcome_text
// treats that as a case of its own.
struct StepsResult {
    std::optional<GeoipRefreshOutcome> refresh;
};

runtime::Task<StepsResult> run_steps(ui::SetupTerminal& terminal, ui::ProgressView& view)
{
    ui::draw_progress_view(terminal, view);
    const bool installed = co_await run_step<bool>(terminal, view, 0, fw::install_geoip_packages());
    // Has to come before the second step starts, since the text of both steps depends on whether
    // packages were added.
    describe_package_step(view, installed);
    ui::draw_progress_view(terminal, view);
    StepsResult result;
    if (installed) {
        co_await run_step<bool>(terminal, view, 1, prepare_support());
    } else {
        result.refresh = co_await run_step<GeoipRefreshOutcome>(terminal, view, 1, fw::refresh_geoip_database());
    }
    co_return result;
}

} // namespace

SecureBoot secure_boot_state(std::string_view efivar)
{
    if (efivar.size() < 5)
        return SecureBoot::invalid;
    // The bytes 06 00 00 00 01 have 1 at index 4, so the state is on; four bytes alone were
    // already turned away above.
    switch (static_cast<unsigned char>(efivar[4])) {
    case 0:
        return SecureBoot::off;
    case 1:
        return SecureBoot::on;
    default:
        return SecureBoot::invalid;
    }
}

ui::ProgressView geoip_view()
{
    // The three lists run in parallel: entries 0 and 1 of each belong to the steps that run_steps
    // numbers 0 and 1.
    ui::ProgressView view;
    view.title = std::string(VIEW_TITLE);
    view.titles = {"Install GeoIP packages", "Prepare GeoIP database"};
    view.details = {"Install dependencies required for xtables GeoIP", "Refresh xtables GeoIP database"};
    view.statuses = {ui::StepStatus::pending, ui::StepStatus::pending};
    return view;
}

void describe_package_step(ui::ProgressView& view, bool installed)
{
    view.details[0] = installed ? "Installed missing dependencies" : "Dependencies already installed";
    view.details[1] = installed ? "Initializing GeoIP database and kernel module" : "Refreshing GeoIP database";
}

std::string_view outcome_text(std::optional<GeoipRefreshOutcome> refresh)
{
    if (!refresh)
        return "GeoIP support packages installed and initialized.";
    switch (*refresh) {
    case GeoipRefreshOutcome::SkippedMissingPackages:
        return "GeoIP database refresh skipped because required packages are missing.";
    case GeoipRefreshOutcome::Refreshed:
        return "GeoIP database refreshed from upstream.";
    case GeoipRefreshOutcome::ReusedLocalData:
        break;
    }
    return "GeoIP database refresh reused existing local data after the upstream refresh failed.";
}

std::vector<std::string> error_detail_lines(const Error& failure)
{
    std::vector<std::string> lines{"Error: " + failure.message()};
    // Only the first cause is shown; deeper ones are left out of the panel.
    if (failure.chain().size() > 1)
        lines.push_back("Caused by: " + failure.chain()[1]);
    // The panel stays until the operator has read it.
    lines.emplace_back("Press Enter to continue.");
    return lines;
}

void show_error_details(ui::SetupTerminal& terminal, const ui::ProgressView& view, const Error& failure)
{
    ui::render_progress_view(terminal, view, "Details", error_detail_lines(failure));
}

runtime::Task<void> configure_geoip_support()
{
    std::optional<std::string> efivar;
    try {
        efivar = co_await runtime::run_blocking(read_efivar);
    } catch (const Error& e) {
        ZLOG_DEBUG(LOG_TARGET, "Secure Boot state not available: {}", e.message());
    } catch (...) {
        ZLOG_DEBUG(LOG_TARGET, "Secure Boot state not available: {}", "background task failed");
    }
    if (efivar) {
        const SecureBoot state = secure_boot_state(*efivar);
        if (state == SecureBoot::on) {
            ZLOG_WARN(LOG_TARGET, "Secure Boot is enabled. GeoIP support is not available.");
            ui::show_message(UNAVAILABLE_TITLE, UNAVAILABLE_MESSAGE);
            // Overwrites a yes stored by an earlier run, so the setting matches the message just
            // shown.
            co_await store_flag(false);
            co_return;
        }
        if (state == SecureBoot::invalid)
            ZLOG_DEBUG(LOG_TARGET, "Secure Boot efivar payload was missing or invalid.");
    }

    const bool enable = ui::confirm_dialog(QUESTION, config::store::config_geoip_enabled().value_or(false));
    // Stored before the preparation, and the failure path does not change it back, so a yes stays
    // stored when a step fails.
    co_await store_flag(enable);
    if (!enable) {
        ZLOG_INFO(LOG_TARGET, "GeoIP support disabled via setup.");
        co_return;
    }

    ui::SetupTerminal terminal = ui::init_terminal();
    ui::ProgressView view = geoip_view();
    std::optional<Error> failure;
    StepsResult result;
    try {
        result = co_await run_steps(terminal, view);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        // A failed step shows why, and the operator confirms having read it before the screen
        // goes; a failed drawing has nothing to show there.
        const bool step_failed = view.statuses[0] == ui::StepStatus::failed || view.statuses[1] == ui::StepStatus::failed;
        try {
            if (step_failed) {
                show_error_details(terminal, view, *failure);
                ui::wait_for_enter();
            }
        } catch (const Error& e) {
            // A failed drawing or wait replaces the step's error as the one reported below.
            failure = e;
        }
        // A restore error is swallowed so that the failure already held is the one reported.
        try {
            ui::restore_terminal(std::move(terminal));
        } catch (const Error&) {
        }
        ZLOG_ERROR(LOG_TARGET, "GeoIP support configuration failed: {}", failure->message());
        throw failure->context(std::string(FAILURE_TEXT));
    }
    // Restored first so that the line printed below does not land in the progress screen.
    ui::restore_terminal(std::move(terminal));
    const std::string_view text = outcome_text(result.refresh);
    ZLOG_INFO(LOG_TARGET, "{}", text);
    fmt::print("{}\n", text);
    std::fflush(stdout);
}

} // namespace zerun_server::system::setup::packages::geoip
