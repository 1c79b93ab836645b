/*
 * Finds the accounts that may become administrator and settles on one. The loader reads three
 * account files on a blocking thread and passes their parsed content to a filter over the passwd
 * lines; only the passwd file is indispensable, the other two have fallbacks. The resulting names
 * go to the choice function, which asks only when more than one is left. The name check and the
 * group test are independent helpers that read no files.
 */
#include "system/setup/config/ssh/user_discovery.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "tools/files/io.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::ssh::user_discovery {

namespace {

namespace text = tools::text;

// Trimmed lines that are neither empty nor "#" comments.
template <class F>
void for_each_content_line(std::string_view input, F&& f)
{
    for (std::string_view line : text::split_lines(input)) {
        std::string trimmed = text::trim_unicode(line);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        // trimmed is a fresh string for each line, so a callback may move from it, as parse_shells
        // does. A view kept beyond the call would dangle.
        f(trimmed);
    }
}


bool ends_with(std::string_view s, std::string_view suffix)
{
    // The size test must come first: with a shorter string the subtraction would wrap and substr
    // would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The file's text, none when it does not exist.
std::optional<std::string> read_optional(const std::string& path)
{
    try {
        return tools::files::read_file_beneath_root(path);
    } catch (const Error& e) {
        // Only a missing file counts as "none". Other errors go on to the caller, which logs them.
        if (e.kind() == ErrorKind::not_found)
            return std::nullopt;
        throw;
    }
}

bool admin_name_char(char c)
{
    // Spelled out as ASCII ranges, so the result does not depend on the locale and a negative char
    // is simply no match.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '@' || c == '_';
}

} // namespace

std::set<std::string> parse_shells(std::string_view input)
{
    std::set<std::string> shells;
    for_each_content_line(input, [&](std::string& line) { shells.insert(std::move(line)); });
    return shells;
}

std::optional<std::uint32_t> parse_uid_min(std::string_view input)
{
    std::optional<std::uint32_t> found;
    for_each_content_line(input, [&](const std::string& line) {
        // The helper cannot stop early, so later lines are passed over once a value is found: 500
        // followed by 2000 gives 500.
        if (found)
            return;
        std::vector<std::string> tokens = text::split_whitespace(line);
        // The whole first word must match, so a "SYS_UID_MIN" line is not taken for this setting.
        if (tokens.size() < 2 || tokens[0] != "UID_MIN")
            return;
        try {
            // The limit given to the parser makes the cast lossless. A value it rejects leaves
            // found empty, and a later valid line can still set it.
            found = static_cast<std::uint32_t>(text::parse_unsigned_decimal(tokens[1], UINT32_MAX));
        } catch (const Error&) {
        }
    });
    return found;
}

std::vector<std::string> discover_admin_candidates(std::string_view passwd, const std::optional<std::set<std::string>>& shells,
                                                   std::uint32_t uid_min)
{
    std::vector<std::string> out;
    for_each_content_line(passwd, [&](const std::string& line) {
        std::vector<std::string_view> fields = text::split_at(line, ':');
        // The login shell is the seventh field, so a shorter line has none and is skipped without
        // a log entry.
        if (fields.size() < 7)
            return;
        std::string_view name = fields[0];
        std::uint32_t uid = 0;
        try {
            uid = static_cast<std::uint32_t>(text::parse_unsigned_decimal(fields[2], UINT32_MAX));
        } catch (const Error& e) {
            ZLOG_WARN(LOG_TARGET, "Skipping user {} due to invalid UID value {}: {}", name, fields[2], e.message());
            return;
        }
        std::string shell = text::trim_unicode(fields[6]);
        // With uid_min 1000, user id 999 is dropped and 1000 stays. NOBODY_UID is tested besides
        // the name because the account with that id may be called something else.
        if (name == "root" || name == "nobody" || uid < uid_min || uid == NOBODY_UID || shell.empty())
            return;
        // No list and an empty list differ: an empty set would reject every account, while no list
        // falls back to the endings below. With a list, the full path must match exactly.
        if (shells) {
            if (!shells->contains(shell))
                return;
        } else if (ends_with(shell, "nologin") || ends_with(shell, "false")) {
            return;
        }
        // name is a view into the current line, so it is copied into the result here.
        out.emplace_back(name);
    });
    return out;
}

runtime::Task<std::vector<std::string>> load_admin_candidates(AccountFiles files)
{
    // The reference to files stays valid because the coroutine frame holds files while it waits
    // for the work.
    auto work = [&files] {
        std::string passwd;
        try {
            passwd = tools::files::read_file_beneath_root(files.passwd);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to read {}", files.passwd));
        }

        std::optional<std::set<std::string>> shells;
        try {
            if (std::optional<std::string> t = read_optional(files.shells)) {
                shells = parse_shells(*t);
                // A file with nothing but blanks and comments is treated like a missing one, so
                // that it does not rule out every account.
                if (shells->empty())
                    shells.reset();
            }
        } catch (const Error& e) {
            ZLOG_WARN(LOG_TARGET, "Failed to read {}: {}", files.shells, e.message());
        }

        // Set before the read, so the default stands when the file is missing, unreadable or names
        // no valid value.
        std::uint32_t uid_min = DEFAULT_UID_MIN;
        try {
            if (std::optional<std::string> t = read_optional(files.login_defs))
                uid_min = parse_uid_min(*t).value_or(DEFAULT_UID_MIN);
        } catch (const Error& e) {
            ZLOG_WARN(LOG_TARGET, "Failed to read {}: {}", files.login_defs, e.message());
        }
        return discover_admin_candidates(passwd, shells, uid_min);
    };
    try {
        co_return co_await runtime::run_blocking(std::move(work));
    } catch (const Error&) {
        // Errors from the work already carry their context and pass unchanged; anything else is
        // turned into an Error below, so callers need to handle one type only.
        throw;
    } catch (...) {
        throw Error("background task failed").context(fmt::format("Failed to read {}", files.passwd));
    }
}

std::optional<std::string> choose_admin(std::vector<std::string> candidates, const dialogs::Dialogs& ui)
{
    if (candidates.empty()) {
        ui.show_message("SSH Key Provisioning", "No non-root user accounts were found. You can install an SSH key for "
                                                "root or continue without remote SSH access.");
        return std::nullopt;
    }
    std::sort(candidates.begin(), candidates.end());
    // std::unique drops only neighbouring duplicates and so relies on the sort above. Two passwd
    // lines with the same name then count as one candidate and need no dialog.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.size() == 1)
        return candidates.front();
    while (true) {
        std::optional<std::size_t> choice = ui.select_dialog("Select the administrator account for SSH key login", candidates);
        // The index refers to the sorted list the dialog was given. No choice, or an index outside
        // the list, leads to the message and the question again.
        if (choice && *choice < candidates.size())
            return candidates[*choice];
        ui.show_message("SSH Key Provisioning", "Selecting an administrator account is required to continue the setup.");
    }
}

void validate_admin_username(std::string_view name)
{
    // Needs its own test, since all_of is true for an empty name.
    if (name.empty())
        throw Error(ErrorKind::invalid_input, "Admin username is empty");
    // The name is written unquoted into a sudoers rule, where a space, comma, "%" or line break
    // would change what the rule means.
    if (!std::all_of(name.begin(), name.end(), admin_name_char))
        throw Error(ErrorKind::invalid_input, "Admin username contains unsupported characters");
    // In a sudoers rule ALL is not a user but everyone: "ALL ALL=(ALL) NOPASSWD:ALL" would give
    // every account root without a password.
    if (name == "ALL")
        throw Error(ErrorKind::invalid_input, "Administrator name ALL is reserved in sudoers");
}

bool user_has_group(std::uint32_t primary_gid, std::uint32_t group_gid, const std::vector<std::string>& members,
                    std::string_view name)
{
    // The primary group is compared by id because an account is often not named in that group's
    // member list.
    if (primary_gid == group_gid)
        return true;
    return std::find(members.begin(), members.end(), name) != members.end();
}

} // namespace zerun_server::system::setup::config::ssh::user_discovery
