/*
 * Keeps a marked banner block at the end of each login profile it edits. A profile is handled as a
 * list of lines: old copies and their remnants are removed, then a fresh block is appended.
 * Removal takes one blank line before the block and appending puts one back, so repeated runs do
 * not pile up blanks. Each profile is written before the next is read, so a failure leaves the
 * earlier ones updated.
 */
#include "system/setup/config/profiles.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "system/setup/config/file_ops.hpp"
#include "tools/files/path.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::profiles {

namespace {

bool is_blank(std::string_view line) { return tools::text::trim_unicode(line).empty(); }

// The index must be below lines.size(); callers check this first.
void erase_at(Lines& lines, std::size_t i) { lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i)); }

// Removes lines [from, to) and a blank line just before them.
void erase_range_with_blank(Lines& lines, std::size_t from, std::size_t to)
{
    // The line at from - 1 lies before the range, so erasing the range does not move it. With a,
    // blank, x, y and the range 2 to 4, x and y go, then the blank at 1, leaving a.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to));
    if (from > 0 && is_blank(lines[from - 1]))
        erase_at(lines, from - 1);
}

} // namespace

const Lines& login_block()
{
    static const Lines block = {std::string(GUARD_LINE), "then", "echo", std::string(LOGIN_BANNER_LINE), "echo", "fi"};
    return block;
}

const Lines& root_block()
{
    static const Lines block = {std::string(GUARD_LINE), "then", std::string(ROOT_BANNER_LINE), "echo", "fi"};
    return block;
}

const Lines& admin_block()
{
    static const Lines block = {std::string(GUARD_LINE), "then", std::string(ADMIN_GREETING_LINE),
                                std::string(ADMIN_REMINDER_LINE), "echo", "fi"};
    return block;
}

void remove_marked_block(Lines& lines, std::string_view start, std::string_view end)
{
    auto first = std::find(lines.begin(), lines.end(), start);
    if (first == lines.end())
        return;
    auto last = std::find(first, lines.end(), end);
    auto from = static_cast<std::size_t>(first - lines.begin());
    std::size_t to = last == lines.end() ? from + 1 : static_cast<std::size_t>(last - lines.begin()) + 1;
    erase_range_with_blank(lines, from, to);
}

void remove_line_sequence(Lines& lines, const std::vector<std::string_view>& sequence)
{
    // std::search finds an empty sequence at the first position, so without this check the loop
    // would never end on a non-empty list.
    if (sequence.empty())
        return;
    while (true) {
        // Each pass starts from the top, because erasing invalidates iterators and can join lines
        // into a new match.
        auto found = std::search(lines.begin(), lines.end(), sequence.begin(), sequence.end(),
                                 [](const std::string& a, std::string_view b) { return a == b; });
        if (found == lines.end())
            return;
        auto from = static_cast<std::size_t>(found - lines.begin());
        erase_range_with_blank(lines, from, from + sequence.size());
    }
}

void remove_matching_lines(Lines& lines, std::string_view line, bool echo_before, bool echo_after)
{
    while (true) {
        auto found = std::find(lines.begin(), lines.end(), line);
        if (found == lines.end())
            return;
        auto p = static_cast<std::size_t>(found - lines.begin());
        erase_at(lines, p);
        // The following line has moved to p, so it is checked before the echo at p - 1 goes and
        // shifts it again. From a, echo, banner, echo, b this leaves a and b.
        if (echo_after && p < lines.size() && lines[p] == "echo")
            erase_at(lines, p);
        if (echo_before && p > 0 && lines[p - 1] == "echo")
            erase_at(lines, p - 1);
        // The blank tidy looks at the same positions of the list as it now stands.
        if (p > 0 && p - 1 < lines.size() && is_blank(lines[p - 1]))
            erase_at(lines, p - 1);
        else if (p < lines.size() && is_blank(lines[p]))
            erase_at(lines, p);
    }
}

void remove_empty_guards(Lines& lines) { remove_line_sequence(lines, {GUARD_LINE, "then", "fi"}); }

void append_block(Lines& lines, std::string_view start, std::string_view end, const Lines& block)
{
    // A last line holding only spaces does not count as empty here and gets a separator after it.
    if (lines.empty() || !lines.back().empty())
        lines.emplace_back();
    lines.emplace_back(start);
    lines.insert(lines.end(), block.begin(), block.end());
    lines.emplace_back(end);
}

void apply_login_banner(Lines& lines)
{
    // The order matters. If the end marker was lost, this removes just the start marker, the next
    // rules take the banner and its echoes, and only then do the guard, then and fi stand together
    // for remove_empty_guards.
    remove_marked_block(lines, LOGIN_START, LOGIN_END);
    remove_line_sequence(lines, {"echo", LOGIN_BANNER_LINE, "echo"});
    remove_matching_lines(lines, LOGIN_BANNER_LINE, true, true);
    remove_empty_guards(lines);
    append_block(lines, LOGIN_START, LOGIN_END, login_block());
}

void apply_root_banner(Lines& lines)
{
    remove_marked_block(lines, ROOT_START, ROOT_END);
    remove_line_sequence(lines, {ROOT_BANNER_LINE, "echo"});
    // The root block has no echo before its banner, so one found there is kept.
    remove_matching_lines(lines, ROOT_BANNER_LINE, false, true);
    remove_empty_guards(lines);
    append_block(lines, ROOT_START, ROOT_END, root_block());
}

void apply_admin_banner(Lines& lines)
{
    remove_marked_block(lines, ADMIN_START, ADMIN_END);
    remove_line_sequence(lines, {ADMIN_GREETING_LINE, ADMIN_REMINDER_LINE, "echo"});
    // The greeting is followed by the reminder in the block, so the closing echo is removed with
    // the reminder instead.
    remove_matching_lines(lines, ADMIN_GREETING_LINE, false, false);
    remove_matching_lines(lines, ADMIN_REMINDER_LINE, false, true);
    remove_empty_guards(lines);
    append_block(lines, ADMIN_START, ADMIN_END, admin_block());
}

runtime::Task<Lines> read_profile_lines(std::string path)
{
    std::string content;
    try {
        content = co_await file_ops::read_file_to_string(path);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read {}", path));
    }
    co_return file_ops::split_lines(content);
}

runtime::Task<void> write_profile_lines(std::string path, Lines lines)
{
    std::uint32_t mode = co_await file_ops::existing_file_mode(path, PROFILE_DEFAULT_MODE);
    co_await file_ops::write_file(path, file_ops::join_lines(lines), mode);
}

runtime::Task<void> configure_profiles(SshAccess access, ProfileFiles files)
{
    Lines system_lines = co_await read_profile_lines(files.system_profile);
    apply_login_banner(system_lines);
    co_await write_profile_lines(files.system_profile, std::move(system_lines));

    Lines root_lines = co_await read_profile_lines(files.root_profile);
    apply_root_banner(root_lines);
    co_await write_profile_lines(files.root_profile, std::move(root_lines));

    if (access.admin == "root")
        co_return;

    // Both system-wide profiles are already written here, so a failed lookup leaves their banners
    // in place.
    std::optional<tools::accounts::Account> user =
        with_context("Lookup administrator in system database", [&] { return files.find_user(access.admin); });
    if (!user)
        throw Error(ErrorKind::not_found, fmt::format("User {} no longer exists.", access.admin));

    const std::string path = tools::files::path::join(user->home, ".profile");
    Lines lines;
    try {
        lines = file_ops::split_lines(co_await file_ops::read_file_to_string(path));
    } catch (const Error& e) {
        // A missing profile starts empty; the block is the first thing in it.
        if (e.kind() != ErrorKind::not_found)
            throw e.context(fmt::format("Failed to read {}", path));
    }
    apply_admin_banner(lines);
    co_await write_profile_lines(path, std::move(lines));
    // The write may have created the file under the user running setup, so ownership is set
    // afterwards, once the file exists.
    file_ops::set_owner(path, user->uid, user->gid);
}

} // namespace zerun_server::system::setup::config::profiles
