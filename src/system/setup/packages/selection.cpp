/*
 * Runs the chosen packages one after another while a spinner is redrawn. For each package,
 * apply_package_selection spawns the installation wrapped in signalling and then waits in
 * spin_until_end; the two share a TaskEnd, through which the wrapper wakes the spinner loop.
 * Package errors are collected as text and shown together after the last step, whereas an abort or
 * a failed redraw after a package ends the run by exception.
 */
#include "system/setup/packages/selection.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/packages/install.hpp"
#include "system/setup/packages/speedtest.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::packages::selection {

namespace asio = boost::asio;

namespace {

// The end of one package task as the spinner loop sees it: the task cancels the loop's pending
// tick when it ends, so the step is over at once and not at the next tick.
struct TaskEnd {
    explicit TaskEnd(const asio::any_io_executor& ex) : executor(ex), tick(ex) {}
    asio::any_io_executor executor;
    asio::steady_timer tick;
    bool ended = false;    // set on the executor of the loop
    bool abnormal = false; // the task ended with something other than an Error
};

// Runs body and reports its end whichever way it went. The exception is held back until the post
// is made and rethrown afterwards, so a failure wakes the spinner loop too and still reaches
// whoever joins the task.
runtime::Task<void> signalling(runtime::Task<void> body, std::shared_ptr<TaskEnd> end)
{
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (const Error&) {
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
        end->abnormal = true;
    }
    // Posted so that the flag and the timer are touched on the loop's executor wherever the task
    // runs; a steady_timer must not be used from two threads at once. The captured copy of end
    // keeps both alive until the handler has run.
    asio::post(end->executor, [end] {
        end->ended = true;
        end->tick.cancel();
    });
    if (failure)
        std::rethrow_exception(failure);
}

// A frame whose failure does not matter: the next one tries again.
void draw_quietly(ui::SetupTerminal& terminal, const ui::ProgressView& view)
{
    try {
        ui::draw_progress_view(terminal, view);
    } catch (const Error&) {
    }
}

// A failed read counts as no Ctrl+C, and the next tick asks again.
bool ctrl_c_typed(ui::SetupTerminal& terminal)
{
    try {
        return ui::abort_requested(terminal);
    } catch (const Error&) {
        return false;
    }
}

// Advances the spinner at once and then every SPINNER_INTERVAL until the task has ended.
runtime::Task<void> spin_until_end(ui::SetupTerminal& terminal, ui::ProgressView& view, TaskEnd& end, bool& abort)
{
    while (true) {
        // The frame number runs 0, 1, 2, 3 and then (3 + 1) % 4 = 0 again.
        view.spinner = (view.spinner + 1) % 4;
        draw_quietly(terminal, view);
        if (end.ended)
            co_return;
        end.tick.expires_after(ui::SPINNER_INTERVAL);
        // A cancelled wait would otherwise throw. The code itself is not needed, since an expired
        // and a cancelled wait both go on to the checks below.
        boost::system::error_code ignored;
        co_await end.tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Ctrl+C is only noted here: the loop keeps spinning until the running task ends, so a
        // package is not cut off halfway.
        if (ctrl_c_typed(terminal))
            abort = true;
        // The timer may expire just before the cancel, which then finds no wait to end; the flag
        // therefore decides, not the way the wait ended.
        if (end.ended)
            co_return;
    }
}

} // namespace

// Walks the items and not the selection, so an index past the end is ignored: of three items, {0,
// 2, 7} yields items 0 and 2.
std::vector<PackageItem> filter_selected_items(const std::vector<PackageItem>& items, const Selection& selection)
{
    std::vector<PackageItem> out;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (selection.contains(i))
            out.push_back(items[i]);
    return out;
}

// Step i of the view belongs to selected[i]. The three vectors must stay equally long, because
// apply_package_selection sets statuses[i] by that index.
ui::ProgressView selection_view(const std::vector<PackageItem>& selected)
{
    ui::ProgressView view;
    view.title = std::string(VIEW_TITLE);
    for (const PackageItem& item : selected) {
        view.titles.emplace_back(item.spec.shown_name());
        view.details.emplace_back(item.spec.description);
        view.statuses.push_back(ui::StepStatus::pending);
    }
    return view;
}

std::string install_failure_text(bool abnormal, std::string_view shown_name, std::string_view message)
{
    return fmt::format("{} {}: {}", abnormal ? CRASHED_PREFIX : FAILED_PREFIX, shown_name, message);
}

// The failures "a " and "  " give three lines: the heading, " - a" and the closing prompt.
std::vector<std::string> install_error_lines(const std::vector<std::string>& failures)
{
    std::vector<std::string> lines{"Encountered the following errors:"};
    for (const std::string& failure : failures) {
        std::string trimmed = tools::text::trim_unicode(failure);
        if (!trimmed.empty())
            lines.push_back(" - " + trimmed);
    }
    lines.emplace_back("Press Enter to continue.");
    return lines;
}

void show_install_errors(ui::SetupTerminal& terminal, const ui::ProgressView& view,
                         const std::vector<std::string>& failures)
{
    ui::render_progress_view(terminal, view, "Details", install_error_lines(failures));
    ui::wait_for_enter();
}

runtime::Task<void> apply_package_selection(std::vector<PackageItem> items, Selection selection)
{
    const std::vector<PackageItem> selected = filter_selected_items(items, selection);
    ui::ProgressView view = selection_view(selected);
    ui::SetupTerminal terminal = ui::init_terminal();
    draw_quietly(terminal, view);

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::vector<std::string> failures;
    bool abort = false;
    // abort is tested only between packages. When it is set during the last one, the loop ends
    // anyway and the check after it still throws.
    for (std::size_t i = 0; i < selected.size() && !abort; ++i) {
        const PackageItem& item = selected[i];
        // An installed package is installed again in place; there is no removal step, so the
        // step goes straight to running.
        view.statuses[i] = ui::StepStatus::running;
        draw_quietly(terminal, view);
        // A fresh one per package, since ended and abnormal must start out false.
        auto end = std::make_shared<TaskEnd>(executor);
        std::string name(item.spec.name);
        std::optional<runtime::Task<void>> body;
        if (item.installed)
            body.emplace(install::reinstall_package(std::move(name)));
        else
            body.emplace(install::install_package(std::move(name)));
        runtime::JoinHandle<void> task = runtime::spawn(signalling(std::move(*body), end));
        co_await spin_until_end(terminal, view, *end, abort);

        std::optional<Error> failure;
        try {
            // The end is signalled shortly before the task itself returns, so join waits for the
            // remainder and delivers the actual result.
            co_await task.join();
        } catch (const Error& e) {
            failure = e;
        }
        if (failure) {
            std::string text = install_failure_text(end->abnormal, item.spec.shown_name(), failure->message());
            ZLOG_ERROR(LOG_TARGET, "{}", text);
            failures.push_back(std::move(text));
            view.statuses[i] = ui::StepStatus::failed;
        } else {
            view.statuses[i] = ui::StepStatus::done;
        }
        ui::draw_progress_view(terminal, view);
    }
    // The terminal is given back before the throw. An abort skips both the script deployment and
    // the failure screen; package failures up to here are in the log only.
    if (abort) {
        ui::restore_terminal(std::move(terminal));
        throw Error("Setup aborted by the operator");
    }

    // Comes after the loop so that a speedtest package installed just now is found. It runs
    // whatever was selected, and its failure joins those of the packages.
    try {
        co_await speedtest::deploy_speedtest_script();
    } catch (const Error& e) {
        std::string text = fmt::format("Failed to deploy speedtest.sh script: {}", e.message());
        ZLOG_ERROR(LOG_TARGET, "{}", text);
        failures.push_back(std::move(text));
    }
    if (!failures.empty())
        show_install_errors(terminal, view, failures);
    ui::restore_terminal(std::move(terminal));
}

} // namespace zerun_server::system::setup::packages::selection
