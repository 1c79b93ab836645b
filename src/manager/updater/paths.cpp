/*
 * Reads the comma-separated name list stored under a key in the config file, reduces each entry to
 * a bare file name, and hands the path of a missing file to a callback that updates it.
 * install_missing_commands drives the pass: it takes the raw entries from read_config_entries and
 * puts each through validate_config_entry before joining it to the directory. An unreadable list,
 * a bad entry or a failed update does not stop the caller.
 */
#include "manager/updater/paths.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "error.hpp"
#include "manager/metadata.hpp"
#include "manager/updater/display.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::updater::paths {

namespace text = tools::text;

std::vector<std::string> read_config_entries(std::string_view key, std::string_view config_path)
{
    std::string content;
    try {
        content = tools::files::read_file_beneath_root(config_path);
    } catch (const Error& e) {
        throw e.context("Failed to open config file");
    }
    for (std::string_view line : text::split_lines(content)) {
        if (!line.starts_with(key))
            continue;
        // Searching from the start of the line works whether or not the key itself ends in "=".
        // With "-bin=z_a, z_b" the values start after the first "=" and come out as "z_a" and
        // "z_b".
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::vector<std::string> entries;
        for (std::string_view piece : text::split_at(line.substr(eq + 1), ','))
            entries.push_back(text::trim_unicode(piece));
        return entries;
    }
    return {};
}

std::string validate_config_entry(std::string_view entry)
{
    if (entry.starts_with('/'))
        throw Error(ErrorKind::invalid_input, "Config entry must be a relative file name");
    // Components as a path splits them: repeated and trailing slashes do not count, and "."
    // counts only at the very start.
    std::vector<std::string_view> parts;
    for (std::string_view piece : text::split_at(entry, '/')) {
        if (piece.empty())
            continue;
        if (piece == "." && !parts.empty()) // (the entry cannot begin with "/" here)
            continue;
        parts.push_back(piece);
    }
    if (parts.empty())
        throw Error(ErrorKind::invalid_input, "Config entry is empty");
    if (parts[0] == "." || parts[0] == "..")
        throw Error(ErrorKind::invalid_input, "Config entry must not contain traversal components");
    if (parts.size() > 1) {
        // Both branches refuse the entry; only the message differs, and it depends on the second
        // component alone. "a/../b" is reported as traversal, "a/b/.." as more than one segment.
        if (parts[1] == "..")
            throw Error(ErrorKind::invalid_input, "Config entry must not contain traversal components");
        throw Error(ErrorKind::invalid_input, "Config entry must be a single path segment");
    }
    return std::string(parts[0]);
}

runtime::Task<std::uint64_t> install_missing_commands(std::string key, std::string directory, bool quiet,
                                                      UpdateRemoteFile update, std::string config_path)
{
    std::vector<std::string> entries;
    try {
        entries = read_config_entries(key, config_path);
    } catch (const Error&) {
        co_return 0; // no list: nothing to fetch
    }
    std::uint64_t fetched = 0;
    for (const std::string& entry : entries) {
        std::string name;
        try {
            name = validate_config_entry(entry);
        } catch (const Error& e) {
            display_warning(quiet, fmt::format("Skipping invalid config entry {}: {}", entry, e.message()));
            continue;
        }
        // The validated name, not the raw entry: "z_a/" is /usr/bin/z_a.
        std::string target = tools::files::path::join(directory, name);
        // A symbolic link whose target is gone counts as missing here, so it is still handed to
        // update.
        if (metadata::can_open_file(target))
            continue;
        std::optional<Error> failure;
        try {
            co_await update(target, quiet);
        } catch (...) {
            // Whatever update throws is kept as an Error, so one failing command costs a warning
            // and the loop goes on to the next entry.
            failure = to_error(std::current_exception());
        }
        if (failure) {
            display_warning(quiet, fmt::format("Error updating file {}: {}", target, format_error_full(*failure)));
            continue;
        }
        // Counts calls to update that returned without throwing; the target is not looked for
        // again.
        ++fetched;
    }
    co_return fetched;
}

} // namespace zerun_server::manager::updater::paths
