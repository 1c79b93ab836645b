#pragma once
// Getting an SSH public key for one account, interactively: the packaged default key offered
// once, then a pasted key or one downloaded over HTTPS, with a retry question after every
// failure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "system/setup/config/dialogs.hpp"
#include "system/setup/config/mod.hpp"
#include "tools/accounts.hpp"

namespace zerun_server::system::setup::config::ssh::provisioning {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::config::ssh::provisioning";

enum class KeyOutcome {
    installed, // a key was installed for the account
    no_key,    // the operator gave up; the account has no new key
};

// Fetches a key from a trimmed address as one authorized_keys line (key_download by default).
using KeyDownloader = std::function<runtime::Task<std::string>(std::string address)>;

// The first line that, trimmed, is neither empty nor a "#" comment; trimmed.
std::optional<std::string> first_nonempty_line(std::string_view text);

// Provisions a key for the account (name as shown to the operator). Dialog failures and a failed
// install of the packaged key are errors; download and install failures of a pasted or downloaded
// key are shown (their outermost message) and followed by the retry question.
//
// replace is false in every call of the setup: the key joins the account's existing keys. That
// holds for the root fall-back as well (the packaged key installed for root when the chosen
// administrator got none): it goes through install_authorized_key in add mode, because replace
// mode would delete the keys root already has (the provider's, the operator's) and can lock them
// out.
runtime::Task<KeyOutcome> provision_ssh_key(std::string name, tools::accounts::Account account,
                                            std::optional<std::string> packaged_key, bool replace, bool offer_default,
                                            dialogs::Dialogs ui = dialogs::terminal_dialogs(), KeyDownloader download = {});

// Tells (with show_dialog) and logs that the account has no SSH key; gives {name, false}.
runtime::Task<SshAccess> warn_missing_ssh_key(std::string name, bool show_dialog,
                                               dialogs::Dialogs ui = dialogs::terminal_dialogs());

} // namespace zerun_server::system::setup::config::ssh::provisioning
