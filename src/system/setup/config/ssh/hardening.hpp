#pragma once
// The SSH daemon's port: the operator's choice and the rule for a port text.

#include <cstdint>
#include <string_view>

#include "system/setup/config/dialogs.hpp"

namespace zerun_server::system::setup::config::ssh::hardening {

inline constexpr std::uint16_t DEFAULT_SSH_PORT = 22;

// The trimmed text as a port from 1 to 65535. Fails with "Invalid SSH port number" over the
// number parser's text, or "SSH port must be between 1 and 65535" for 0.
std::uint16_t parse_ssh_port(std::string_view text);

// Asks whether to keep port 22 and, if not, for the port (Esc in the input means 22). A refused
// text or a dialog failure is the error; nothing is asked twice.
std::uint16_t prompt_ssh_port(const dialogs::Dialogs& ui = dialogs::terminal_dialogs());

} // namespace zerun_server::system::setup::config::ssh::hardening
