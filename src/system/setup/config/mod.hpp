#pragma once
// What the configuration section hands from one step to the next.

#include <string>
#include <string_view>

namespace zerun_server::system::setup::config {

// The packaged default SSH public key.
inline constexpr std::string_view PACKAGED_SSH_KEY_PATH = "/usr/share/zerun/assets/keys/zerun_default.pub";

// The administrator account and how it can log in over SSH.
struct SshAccess {
    // The account the later steps treat as the administrator ("root" when the key went to root).
    std::string admin;
    // True when this run installed an SSH key for root.
    bool root_key_login = false;

    bool operator==(const SshAccess&) const = default;
};

} // namespace zerun_server::system::setup::config
