#pragma once
// How the remote files manager talks to the operator: a line on standard output (a warning too,
// never standard error) unless quiet, and always a log record at info or warn. Neither fails:
// output that cannot be written is dropped, the record is still made.

#include <string_view>

namespace zerun_server::manager::updater::display {

inline constexpr std::string_view DISPLAY_TARGET = "zerun_server::manager::updater::display";

void display_info(bool quiet, std::string_view text);
void display_warning(bool quiet, std::string_view text);
// Only the standard-output half: the text and a line feed in one write, for callers that log the
// line under a target of their own.
void print_line(std::string_view text);

} // namespace zerun_server::manager::updater::display

namespace zerun_server::manager::updater {
using display::display_info;
using display::display_warning;
} // namespace zerun_server::manager::updater
