#pragma once
// Who may administer the host: the local accounts that can become the administrator (read from
// the passwd file, the login-shell list and the login defaults), the operator's choice among them,
// the rule for a name that goes into a sudoers file, and group membership.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "system/setup/config/dialogs.hpp"

namespace zerun_server::system::setup::config::ssh::user_discovery {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::config::ssh::user_discovery";

// The lowest user id of an administrator when the login defaults name none.
inline constexpr std::uint32_t DEFAULT_UID_MIN = 1000;
inline constexpr std::uint32_t NOBODY_UID = 65534;

// Where the account files are read from; the defaults are the host's.
struct AccountFiles {
    std::string passwd = "/etc/passwd";
    std::string shells = "/etc/shells";
    std::string login_defs = "/etc/login.defs";
};

// The login shells listed (trimmed lines, blanks and "#" comments skipped).
std::set<std::string> parse_shells(std::string_view text);

// The value of the first valid "UID_MIN <number>" line, none without one.
std::optional<std::uint32_t> parse_uid_min(std::string_view text);

// The accounts of the passwd text that may become the administrator, in file order: a valid user
// id at least uid_min, not root, nobody or 65534, and a login shell that is in the shell list or,
// without a list, does not end in "nologin" or "false". A bad user id is logged at warn and its
// line skipped.
std::vector<std::string> discover_admin_candidates(std::string_view passwd, const std::optional<std::set<std::string>>& shells,
                                                   std::uint32_t uid_min);

// The candidates of the host. Fails with "Failed to read {passwd}" only; a shell list or login
// defaults that cannot be read are logged at warn (silently passed over when missing).
runtime::Task<std::vector<std::string>> load_admin_candidates(AccountFiles files = {});

// The operator's choice of administrator: none after telling that no account exists; the only
// one without a dialog; otherwise from the select dialog, asked again until a name is chosen.
// Dialog errors are returned unchanged.
std::optional<std::string> choose_admin(std::vector<std::string> candidates,
                                        const dialogs::Dialogs& ui = dialogs::terminal_dialogs());

// Fails with "Admin username is empty" or "Admin username contains unsupported characters" (any
// character other than ASCII letters, digits, "-", ".", "@" and "_"), and "Administrator name ALL
// is reserved in sudoers" for the one name sudo reads as every user.
void validate_admin_username(std::string_view name);

// Whether the account belongs to the group: as its primary group or by the member list.
bool user_has_group(std::uint32_t primary_gid, std::uint32_t group_gid, const std::vector<std::string>& members,
                    std::string_view name);

} // namespace zerun_server::system::setup::config::ssh::user_discovery
