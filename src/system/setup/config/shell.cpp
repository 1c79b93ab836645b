/*
 * Makes sure a Bash start-up file holds two fixed history lines: the text is read and split,
 * apply_history_rules edits the lines in memory, and the joined result is written back with the
 * file's mode.
 */
#include "system/setup/config/shell.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "error.hpp"
#include "system/setup/config/file_ops.hpp"

namespace zerun_server::system::setup::config::shell {

namespace {

constexpr std::uint32_t BASHRC_DEFAULT_MODE = 0644;

bool has_line(const std::vector<std::string>& lines, std::string_view line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

void apply_history_rules(std::vector<std::string>& lines)
{
    // The two lines are tested separately, so a file that has only the export gains the assignment
    // below it, and a second run adds nothing.
    if (!has_line(lines, HISTORY_LINE)) {
        lines.emplace_back();
        lines.emplace_back(HISTORY_LINE);
    }
    if (!has_line(lines, EXPORT_LINE))
        lines.emplace_back(EXPORT_LINE);
}

runtime::Task<void> harden_bash_history(std::string path)
{
    std::string content;
    try {
        content = co_await file_ops::read_file_to_string(path);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read {}", path));
    }
    std::vector<std::string> lines = file_ops::split_lines(content);
    apply_history_rules(lines);
    std::uint32_t mode = co_await file_ops::existing_file_mode(path, BASHRC_DEFAULT_MODE);
    co_await file_ops::write_file(path, file_ops::join_lines(lines), mode);
}

} // namespace zerun_server::system::setup::config::shell
