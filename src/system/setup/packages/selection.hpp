#pragma once
// Applying the operator's package checklist: every selected package installed (or, when it is
// installed already, installed again in place) as a task of its own in the progress view
// "Installing packages", the speed-test script deployed, and the failures shown together at the
// end. A package that fails never fails the run; only the terminal does.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "system/setup/packages/catalog.hpp"
#include "system/setup/ui/progress.hpp"

namespace zerun_server::system::setup::packages::selection {

// The failures are logged under the installation tasks' target.
inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::packages::install";
inline constexpr std::string_view VIEW_TITLE = "Installing packages";
inline constexpr std::string_view FAILED_PREFIX = "Failed to install package";
inline constexpr std::string_view CRASHED_PREFIX = "Failed to await package installation for";

// Indices into the item list.
using Selection = std::set<std::size_t>;

// The items whose index is selected, in list order.
std::vector<PackageItem> filter_selected_items(const std::vector<PackageItem>& items, const Selection& selection);

// The view: one pending step per item, titled with its shown name, its description as detail.
ui::ProgressView selection_view(const std::vector<PackageItem>& selected);

// "{prefix} {shown name}: {message}", the prefix telling a task that failed from one that ended
// abnormally (crashed or was cancelled).
std::string install_failure_text(bool abnormal, std::string_view shown_name, std::string_view message);

// The failure screen's lines: the heading, " - {text}" per failure trimmed at both ends (none for
// a blank one), then "Press Enter to continue.".
std::vector<std::string> install_error_lines(const std::vector<std::string>& failures);

// Draws the view with the failure lines in the panel "Details" and waits for Enter.
void show_install_errors(ui::SetupTerminal& terminal, const ui::ProgressView& view,
                         const std::vector<std::string>& failures);

// Works through the selected items one at a time in list order, then deploys the speed-test
// script and shows the failures. Fails only when the terminal cannot be opened, drawn after a
// package or read, or closed; and with "Setup aborted by the operator" after Ctrl+C (once the
// package then running has finished, before the next one starts).
runtime::Task<void> apply_package_selection(std::vector<PackageItem> items, Selection selection);

} // namespace zerun_server::system::setup::packages::selection
