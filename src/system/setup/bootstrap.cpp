#include "system/setup/bootstrap.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair in configure_locales as
// mismatched (a known false positive of that release).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "error.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/ui/progress.hpp"
#include "system/updater.hpp"
#include "tools/command/runner.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup {

namespace cmd = tools::command;
namespace file_ops = config::file_ops;

namespace {

// The error below `context`, unless that is its message already (the file layer names the same
// path in some of its own messages).
Error under(const Error& e, const std::string& context)
{
    return e.message() == context ? e : e.context(context);
}

// The LANG a child started now would get: the child environment's, else the process's own.
std::optional<std::string> children_lang()
{
    for (const auto& [name, value] : cmd::child_environment())
        if (name == "LANG")
            return value;
    if (const char* own = std::getenv("LANG"))
        return std::string(own);
    return std::nullopt;
}

} // namespace

bool enable_locale_line(std::vector<std::string>& lines, std::string_view wanted)
{
    for (std::string& line : lines) {
        std::string_view rest(line);
        rest.remove_prefix(std::min(rest.find_first_not_of('#'), rest.size()));
        if (tools::text::trim_unicode(rest) != wanted)
            continue;
        if (line == wanted)
            return false;
        line = std::string(wanted);
        return true;
    }
    lines.emplace_back(wanted);
    return true;
}

std::string locale_file_text(const std::vector<std::string>& lines)
{
    // join_lines always adds the final line feed; when the last line is empty the joined text
    // ends with one already and gets none.
    std::string text = file_ops::join_lines(lines);
    if (text.ends_with("\n\n"))
        text.pop_back();
    return text;
}

runtime::Task<void> configure_locales()
{
    const std::string path(LOCALE_GEN_PATH);
    std::string content;
    try {
        content = co_await file_ops::read_file_to_string(path);
    } catch (const Error& e) {
        // A host without the file has no locales package to configure.
        if (e.kind() == ErrorKind::not_found)
            co_return;
        throw under(e, fmt::format("Failed to read {}", path));
    }

    std::vector<std::string> lines = file_ops::split_lines(content);
    bool changed = false;
    for (std::string_view wanted : WANTED_LOCALE_LINES)
        changed = enable_locale_line(lines, wanted) || changed;

    if (changed) {
        const std::uint32_t mode = co_await file_ops::existing_file_mode(path, LOCALE_GEN_DEFAULT_MODE);
        std::string temp;
        try {
            temp = co_await file_ops::write_temp_file(path, locale_file_text(lines), mode);
        } catch (const Error& e) {
            throw under(e, fmt::format("Failed to write {}", path));
        }
        try {
            co_await file_ops::replace_file(temp, path, mode);
        } catch (const Error& e) {
            throw under(e, fmt::format("Failed to replace {}", path));
        }
    }

    // Named argument lists: g++ 12 miscompiles braced lists inside a co_await.
    std::vector<std::string> no_args;
    co_await cmd::run_command("locale-gen", std::move(no_args), LOCALE_GEN_TIMEOUT);
    std::vector<std::string> update_args = {fmt::format("LANG={}", LANG_VALUE)};
    co_await cmd::run_command("update-locale", std::move(update_args), UPDATE_LOCALE_TIMEOUT);
    std::vector<std::string> reconfigure_args = {"-f", "noninteractive", "locales"};
    co_await cmd::run_command_noninteractive("dpkg-reconfigure", std::move(reconfigure_args), DPKG_RECONFIGURE_TIMEOUT);

    // The children's environment, not the process's own: setenv here, on a worker, would race
    // with the other threads' getenv.
    if (children_lang() != LANG_VALUE)
        cmd::set_child_environment("LANG", std::string(LANG_VALUE));
}

runtime::Task<void> upgrade_packages()
{
    co_await cmd::run_command_noninteractive("apt-get", updater::apt_update_args(), updater::APT_UPDATE_TIMEOUT);
    co_await cmd::run_command_noninteractive("apt-get", updater::apt_upgrade_args(), updater::APT_UPGRADE_TIMEOUT);
}

runtime::Task<void> run_bootstrap()
{
    ui::SetupTerminal terminal = ui::init_terminal();
    ui::ProgressView view;
    view.title = std::string(BOOTSTRAP_TITLE);
    for (const BootstrapStep& step : BOOTSTRAP_STEPS) {
        view.titles.emplace_back(step.title);
        view.details.emplace_back(step.detail);
    }
    view.statuses.assign(view.titles.size(), ui::StepStatus::pending);
    ui::draw_progress_view(terminal, view);

    // A failure leaves through the terminal's destructor, which puts the terminal back.
    for (std::size_t i = 0; i < std::size(BOOTSTRAP_STEPS); ++i) {
        runtime::JoinHandle<void> step = runtime::spawn(BOOTSTRAP_STEPS[i].body());
        co_await ui::run_progress_step(terminal, view, i, std::move(step));
    }
    ui::restore_terminal(std::move(terminal));
}

} // namespace zerun_server::system::setup
