/*
 * Updates the system's packages by running apt-get update, upgrade and autoremove one after
 * another, each in a transient systemd unit of one fixed name. Because the name is shared, a unit
 * left from an earlier run is cleared first, and a unit that is still active makes the new run
 * fail as busy. Between update and upgrade, a simulated upgrade is searched for packages that may
 * ask questions, and a hit stops the run. unit_step announces a step and reports its failure,
 * while run_in_update_unit decides what a failure means: clean up after a timeout, report a busy
 * unit, or run apt-get directly when systemd cannot be reached.
 */
#include "system/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "tools/text.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/io.hpp"
#include "tools/files/temp.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::updater {

namespace command = tools::command;
namespace files = tools::files;
namespace text = tools::text;

namespace {

// Matched against the error text of systemd-run, so the unit name in it must agree with
// UPDATE_UNIT_NAME.
constexpr std::string_view BUSY_MARKER = "Unit zerun-update.service was already loaded or has a fragment file";

void print_line(std::FILE* stream, std::string_view message)
{
    // The flush makes the line appear at once even when the stream is a pipe or a file, and so
    // ahead of the output of the command that follows.
    fmt::print(stream, "{}\n", message);
    std::fflush(stream);
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// Lines split at line feeds, each without a carriage return before its line feed.
std::vector<std::string_view> output_lines(std::string_view output)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The start may equal the size, which happens after a final line feed; the empty rest is then
    // not added. "a\r\nb\n" gives "a" and "b", an empty text gives no lines, and blank lines in
    // between are kept. The results point into the given text, which must outlive them.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        bool last = end == std::string_view::npos;
        std::string_view line = output.substr(start, last ? std::string_view::npos : end - start);
        if (!last && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!last || !line.empty())
            lines.push_back(line);
        if (last)
            break;
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> comma_fields(std::string_view line) { return tools::text::split_at(line, ','); }

// Gives the count at the head of a summary field: " 2 to remove" yields "2". A blank field yields
// nothing.
std::optional<std::string> first_word(std::string_view field)
{
    auto words = text::split_whitespace(text::trim_unicode(field));
    if (words.empty())
        return std::nullopt;
    return words.front();
}

bool is_summary_line(std::string_view line)
{
    // The commas are part of the match, so apt's heading "The following packages will be
    // upgraded:" is not taken for the summary.
    return contains(line, "upgraded,") && contains(line, "newly installed,");
}

std::optional<Error> caught(const std::exception_ptr& e) { return to_error(e); }

} // namespace

std::vector<std::string> apt_update_args() { return {"update"}; }
// With -s apt-get only simulates the upgrade and prints what it would do, so this changes no
// package.
std::vector<std::string> apt_inspection_args() { return {"-s", "upgrade"}; }
std::vector<std::string> apt_upgrade_args()
{
    // For a changed configuration file dpkg takes its default action, and where there is none it
    // keeps the installed file, so it does not stop to ask.
    return {"upgrade", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"};
}
std::vector<std::string> apt_autoremove_args() { return {"autoremove", "-y"}; }

std::vector<std::string> systemd_run_args(const std::vector<std::string>& apt_args, bool console_output)
{
    // systemd-run takes its own options before the command, so all of them must be added ahead of
    // "apt-get"; what follows belongs to apt-get. --wait makes it stay until the unit has ended,
    // and --pipe connects the unit to the caller's standard streams.
    std::vector<std::string> args{std::string(UPDATE_UNIT_ARG), "--wait"};
    if (console_output)
        args.emplace_back("--pipe");
    // systemd-run's own environment does not reach the unit; without these, apt and dpkg would
    // run interactive in there and wait for an answer until the time limit kills them mid-run.
    for (const auto& [name, value] : command::APT_ENV)
        args.push_back(fmt::format("--setenv={}={}", name, value));
    args.emplace_back("apt-get");
    args.insert(args.end(), apt_args.begin(), apt_args.end());
    return args;
}

bool is_systemd_unavailable(std::string_view error_text)
{
    // A bus message alone is not enough: the text must also name systemd-run, since a match makes
    // run_in_update_unit run apt-get outside the unit.
    return contains(error_text, "systemd-run") &&
           (contains(error_text, "Failed to connect to bus") ||
            contains(error_text, "Failed to connect to system scope bus") ||
            contains(error_text, "Failed to connect to private bus"));
}

bool is_unit_not_loaded(std::string_view error_text)
{
    return contains(error_text, "Unit zerun-update.service not loaded") ||
           contains(error_text, "Unit zerun-update.service could not be found");
}

bool is_unit_busy(std::string_view error_text) { return contains(error_text, BUSY_MARKER); }

std::optional<std::string> parse_upgraded_summary(std::string_view output)
{
    for (std::string_view line : output_lines(output)) {
        if (!is_summary_line(line))
            continue;
        // From "3 upgraded, 1 newly installed, 2 to remove and 0 not upgraded." this takes "3".
        // The summary test has already found a comma, so there is a first field.
        if (auto word = first_word(comma_fields(line).front()))
            return word;
    }
    return std::nullopt;
}

std::optional<std::string> parse_removed_summary(std::string_view output)
{
    for (std::string_view line : output_lines(output)) {
        if (!is_summary_line(line) || !contains(line, "to remove"))
            continue;
        auto fields = comma_fields(line);
        if (fields.size() < 3)
            continue;
        // In the same example the third field is " 2 to remove and 0 not upgraded.", which gives
        // "2".
        if (auto word = first_word(fields[2]))
            return word;
    }
    return std::nullopt;
}

std::vector<std::string> find_prompting_packages(std::string_view inspection_output)
{
    std::vector<std::string> found;
    for (std::string_view line : output_lines(inspection_output)) {
        auto words = text::split_whitespace(line);
        // The simulation prints a line starting with "Inst" for each package it would install,
        // with the package name as the second word.
        if (words.size() < 2 || words[0] != "Inst")
            continue;
        for (std::string_view name : PROMPTING_PACKAGES) {
            // The name must match in full, and a package listed twice is reported once, so the
            // refusal message has no repeats.
            if (words[1] == name && std::find(found.begin(), found.end(), name) == found.end())
                found.emplace_back(name);
        }
    }
    return found;
}

Error manual_upgrade_required_error(const std::vector<std::string>& packages)
{
    return Error(fmt::format("Manual package upgrade required because these packages can prompt for operator "
                             "input during unattended updates: {}. Run sudo apt upgrade manually, complete the "
                             "prompts, then rerun zerun-server update.",
                             fmt::join(packages, ", ")));
}

Error unit_busy_error()
{
    return Error(fmt::format("Another update is already running or a previous update is still active. Wait for "
                             "it to finish or run systemctl stop {} and systemctl reset-failed {} and remove {} "
                             "before retrying",
                             UPDATE_UNIT_NAME, UPDATE_UNIT_NAME, TRANSIENT_UNIT_FILE));
}

void report_step_info(std::string_view message, bool console_output)
{
    ZLOG_INFO(LOG_TARGET, "{}", message);
    if (console_output)
        print_line(stdout, message);
}

void report_step_failure(std::string_view message, bool console_output)
{
    ZLOG_ERROR(LOG_TARGET, "{}", message);
    if (console_output)
        print_line(stderr, message);
}

// Other states, such as "activating" or "deactivating", count as still running. A failed unit has
// ended, though systemd can keep it loaded until it is reset.
bool is_unit_state_finished(std::string_view state) { return state == "inactive" || state == "failed"; }

Task<std::string> update_unit_state(std::uint64_t timeout_secs)
{
    std::vector<std::string> args{"show", "--property=ActiveState", "--value", std::string(UPDATE_UNIT_NAME)};
    std::string out = co_await command::run_command("systemctl", std::move(args), timeout_secs);
    // systemctl ends the value with a line feed, which has to go before the state can be compared
    // with "inactive" or "failed".
    co_return text::trim_unicode(out);
}

Task<void> reset_failed_update_unit(std::uint64_t timeout_secs)
{
    std::optional<Error> failure;
    try {
        std::vector<std::string> args{"reset-failed", std::string(UPDATE_UNIT_NAME)};
        co_await command::run_command("systemctl", std::move(args), timeout_secs);
    } catch (...) {
        failure = caught(std::current_exception());
    }
    if (!failure)
        co_return;
    // A unit that is no longer loaded is what the reset was meant to achieve, so this counts as
    // success and the function can be called again without harm.
    if (is_unit_not_loaded(failure->message())) {
        ZLOG_DEBUG(LOG_TARGET, "Transient update unit {} was already cleared before reset", UPDATE_UNIT_NAME);
        co_return;
    }
    throw failure->context("Failed to reset failed zerun-update unit");
}

Task<void> remove_stale_unit_file()
{
    // errno belongs to the thread that made the call, so it is read inside the blocking work and
    // handed back as the result; 0 means the file was removed.
    int err = co_await runtime::run_blocking([] {
        std::string path(TRANSIENT_UNIT_FILE);
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    });
    if (err == 0) {
        ZLOG_INFO(LOG_TARGET, "Removed stale transient update unit file {}", TRANSIENT_UNIT_FILE);
    } else if (err == ENOENT) {
        ZLOG_DEBUG(LOG_TARGET, "Transient update unit file {} was already removed during stale unit cleanup",
                   TRANSIENT_UNIT_FILE);
    } else {
        throw Error::os(err).context(fmt::format("Failed to remove {}", TRANSIENT_UNIT_FILE));
    }
}

namespace {

// After systemd-run gave up waiting, the unit may still run apt-get: stop it, then clear it away
// so the next run can start a unit of the same name. Failures here are only logged.
Task<void> clean_up_timed_out_unit(std::uint64_t unit_control_timeout)
{
    ZLOG_WARN(LOG_TARGET, "Timed out update command left {} running. Stopping the transient unit",
              UPDATE_UNIT_NAME);
    std::optional<Error> cleanup_error;
    std::optional<Error> stop_failure;
    try {
        std::vector<std::string> args{"stop", std::string(UPDATE_UNIT_NAME)};
        co_await command::run_command("systemctl", std::move(args), unit_control_timeout);
        ZLOG_INFO(LOG_TARGET, "Stopped transient update unit {}", UPDATE_UNIT_NAME);
    } catch (...) {
        stop_failure = caught(std::current_exception());
    }
    if (stop_failure) {
        // The unit may end by itself between the timeout and this stop. It then needs no stopping,
        // and the cleanup goes on.
        if (is_unit_not_loaded(stop_failure->message())) {
            ZLOG_DEBUG(LOG_TARGET, "Transient update unit {} was already stopped before timeout cleanup",
                       UPDATE_UNIT_NAME);
        } else {
            cleanup_error = stop_failure->context("Failed to stop timed out zerun-update unit");
        }
    }
    // When the stop failed for another reason apt-get may still be running, so the unit and its
    // file are left alone.
    if (!cleanup_error) {
        try {
            co_await reset_failed_update_unit(unit_control_timeout);
            co_await remove_stale_unit_file();
        } catch (...) {
            cleanup_error = caught(std::current_exception());
        }
    }
    if (cleanup_error)
        ZLOG_ERROR(LOG_TARGET, "Failed to clean up timed out update unit: {}", *cleanup_error);
}

} // namespace

// Success returns from inside the first try block; all that follows it handles a failure. The
// result is the command's output, from the unit or from the direct run.
Task<std::string> run_in_update_unit(std::vector<std::string> apt_args, std::uint64_t timeout_secs,
                                     bool console_output, std::uint64_t unit_control_timeout)
{
    command::CommandOptions options;
    options.level = log::Level::error;
    options.program = "systemd-run";
    // The arguments are copied into the systemd-run command line, so apt_args is still whole when
    // the fallback below moves it.
    options.args = systemd_run_args(apt_args, console_output);
    options.env = command::apt_env();
    options.input = std::string();
    options.timeout_secs = timeout_secs;

    // co_await is not allowed in a catch handler, so the error is stored and the cleanup and the
    // fallback run after it.
    std::optional<Error> run_error;
    try {
        co_return co_await command::run_command_with_options(std::move(options));
    } catch (...) {
        run_error = caught(std::current_exception());
    }
    const std::string error_text = run_error->message();

    // The runner marks a run it stopped at the time limit; systemd-run's own wait is over then,
    // but the unit may still be running apt-get.
    if (run_error->kind() == ErrorKind::timed_out)
        co_await clean_up_timed_out_unit(unit_control_timeout);

    // A busy unit ends the attempt here. Running apt-get directly instead would put it beside the
    // update that holds the unit.
    if (is_unit_busy(error_text))
        throw unit_busy_error();

    if (is_systemd_unavailable(error_text)) {
        constexpr std::string_view message =
            "systemd bus is not available. Falling back to direct apt-get execution";
        ZLOG_WARN(LOG_TARGET, "{}", message);
        if (console_output)
            print_line(stderr, message);
        std::optional<Error> fallback_error;
        try {
            // The direct run gets the whole time limit again, not what systemd-run left of it.
            co_return co_await command::run_command_noninteractive("apt-get", std::move(apt_args), timeout_secs);
        } catch (...) {
            fallback_error = caught(std::current_exception());
        }
        // Both errors are kept: the fallback's own, with the systemd-run text as its context.
        throw fallback_error->context(
            fmt::format("Fallback apt-get command failed after systemd-run error: {}", error_text));
    }

    // Other failures go up unchanged, among them a timeout, since the cleanup only logs its own
    // errors.
    throw *run_error;
}

namespace {

// A unit file left from an earlier run blocks every new unit of the same name. A unit that still
// runs is the other update itself: its file stays, and the first unit run reports it as busy.
Task<void> clear_left_over_unit(std::uint64_t unit_control_timeout)
{
    bool present = co_await runtime::run_blocking([] {
        struct stat st{};
        std::string path(TRANSIENT_UNIT_FILE);
        return ::stat(path.c_str(), &st) == 0;
    });
    if (!present)
        co_return;

    std::optional<std::string> state;
    try {
        state = co_await update_unit_state(unit_control_timeout);
    } catch (...) {
        // Without an answer the reset below meets the same systemctl failure and reports it.
    }
    // "activating" leaves the unit and its file in place, while "failed" goes on to the reset.
    // Without a state the reset is tried as well.
    if (state && !is_unit_state_finished(*state)) {
        ZLOG_WARN(LOG_TARGET, "Found zerun-update unit in state {}, leaving it in place", *state);
        co_return;
    }
    ZLOG_WARN(LOG_TARGET, "Found stale zerun-update unit, resetting");
    co_await reset_failed_update_unit(unit_control_timeout);
    co_await remove_stale_unit_file();
}

// Runs one apt-get step in the unit; a failure is reported and passed up as it is.
Task<std::string> unit_step(std::string_view announce, std::string_view failure_format,
                            std::vector<std::string> apt_args, std::uint64_t timeout_secs, bool console_output,
                            std::uint64_t unit_control_timeout)
{
    // The announcement and the format are views used across suspensions, so their text must live
    // until the step ends; the callers pass string literals.
    report_step_info(announce, console_output);
    std::optional<Error> failure;
    try {
        co_return co_await run_in_update_unit(std::move(apt_args), timeout_secs, console_output,
                                              unit_control_timeout);
    } catch (...) {
        failure = caught(std::current_exception());
    }
    // The format is only known at run time, hence fmt::runtime. It is given one argument, the
    // error message, so it may hold no more than one {}.
    report_step_failure(fmt::format(fmt::runtime(failure_format), failure->message()), console_output);
    throw *failure;
}

Task<void> append_work_output(const std::string& path, std::string output)
{
    // The frame keeps both alive while the blocking work runs.
    co_await runtime::run_blocking([&path, &output] { files::append_line_beneath_root(path, output); });
}

} // namespace

// The steps depend on their order, and an error in one of them ends the run, so later steps can
// rely on the earlier ones having succeeded.
Task<void> run_system_update(bool console_output, UpdateLimits limits)
{
    report_step_info("Starting system update", console_output);

    // This has to come before the first step, because a left-over unit file would make that step
    // fail as busy.
    co_await clear_left_over_unit(limits.unit_control);

    std::string work_file =
        co_await runtime::run_blocking([] { return files::unique_temp_path(WORK_FILE_PREFIX); });

    // The package list is refreshed before the inspection, so the simulation sees the same
    // upgrades as the real run after it.
    co_await unit_step("Updating package list", "Failed to update package list: {}", apt_update_args(),
                       limits.apt_update, console_output, limits.unit_control);
    ZLOG_INFO(LOG_TARGET, "Package list updated");

    std::string inspection;
    try {
        inspection = co_await command::run_command_noninteractive("apt-get", apt_inspection_args(),
                                                                  limits.inspection);
    } catch (const Error& e) {
        throw e.context("Failed to inspect pending package upgrades");
    }
    auto prompting = find_prompting_packages(inspection);
    // The refusal comes before the upgrade, when only the package list has changed. It does not
    // pass through unit_step, so it is logged and printed here.
    if (!prompting.empty()) {
        Error refusal = manual_upgrade_required_error(prompting);
        ZLOG_WARN(LOG_TARGET, "{}", refusal.message());
        if (console_output)
            print_line(stderr, refusal.message());
        throw refusal;
    }

    std::string upgrade = co_await unit_step("Upgrading packages", "Failed to upgrade packages: {}",
                                             apt_upgrade_args(), limits.upgrade, console_output, limits.unit_control);
    // The count is only for the log: output without a summary line gives the plain message and
    // does not fail the update.
    if (auto count = parse_upgraded_summary(upgrade))
        ZLOG_INFO(LOG_TARGET, "Packages upgraded: {}", *count);
    else
        ZLOG_INFO(LOG_TARGET, "Packages upgraded");
    co_await append_work_output(work_file, std::move(upgrade));

    // Autoremove follows the upgrade because new versions can drop dependencies and leave packages
    // that nothing needs.
    std::string autoremove =
        co_await unit_step("Removing old packages", "Failed to remove old packages: {}", apt_autoremove_args(),
                           limits.autoremove, console_output, limits.unit_control);
    if (auto count = parse_removed_summary(autoremove))
        ZLOG_INFO(LOG_TARGET, "Old packages removed: {}", *count);
    else
        ZLOG_INFO(LOG_TARGET, "Old packages removed");
    co_await append_work_output(work_file, std::move(autoremove));

    // The packages are already updated at this point, so a file that cannot be removed only gives
    // a warning.
    int err = co_await runtime::run_blocking([&work_file] { return ::unlink(work_file.c_str()) == 0 ? 0 : errno; });
    if (err != 0)
        ZLOG_WARN(LOG_TARGET, "Failed to remove temporary file {}: {}", work_file, Error::os(err));

    report_step_info("System update completed successfully", console_output);
}

} // namespace zerun_server::system::updater
