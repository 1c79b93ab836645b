#pragma once
// One SSH public key into one account's ~/.ssh/authorized_keys, so that the account can log in
// with it once password login over SSH is off: ~/.ssh is created when missing and gets mode 0700,
// the file mode 0600, both owned by the account; the key is added to the keys already there
// (never twice) or, in replace mode, becomes the file's only line. Pasted and downloaded text is
// turned into one normalized line of an accepted key type first.

#include <array>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "tools/accounts.hpp"

namespace zerun_server::system::setup::config::ssh::authorized_keys {

// The key types accepted, compared exactly. Plain ssh-rsa (SHA-1 signatures) is not among them;
// an RSA key is given as rsa-sha2-256 or rsa-sha2-512 with the same data.
inline constexpr std::array<std::string_view, 8> ALLOWED_KEY_ALGORITHMS = {
    "ssh-ed25519",
    "rsa-sha2-256",
    "rsa-sha2-512",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

inline constexpr unsigned SSH_DIR_MODE = 0700;
inline constexpr unsigned KEY_FILE_MODE = 0600;

// The first non-blank line of text as one authorized_keys line: options (if any), key type, key
// data, comment (if any), separated by single blanks; white space inside double quotes is kept.
// Fails with "Public key data is empty", "Missing key algorithm" or "Missing key payload".
std::string parse_authorized_key(std::string_view text);

// Whether one line of text, trimmed of white space, is exactly key_line.
bool contains_key_line(std::string_view text, std::string_view key_line);

// Whether some line of an authorized_keys text is a key that sshd can use: not blank, not a "#"
// comment, with a key type and the key data after it. Plain ssh-rsa counts here, since sshd
// accepts such keys with SHA-2 signatures, although it is never installed.
bool holds_usable_key(std::string_view text);

// Installs the key (parsed with parse_authorized_key) for the account. Never follows a symbolic
// link: the home path is walked without links and ~/.ssh and the key file are opened relative to
// it, so their modes and owners are set through descriptors. Errors: the parser's, "Create {ssh
// dir}", "Set permissions on .ssh directory", "Set ownership on {path}", "Failed to read {key
// file}", "Open authorized_keys", "Separate SSH keys", "Write SSH key", "Terminate SSH key line",
// "Flush authorized_keys", "Set permissions on authorized_keys", each over its cause.
runtime::Task<void> install_authorized_key(std::string key_text, tools::accounts::Account account, bool replace);

} // namespace zerun_server::system::setup::config::ssh::authorized_keys
