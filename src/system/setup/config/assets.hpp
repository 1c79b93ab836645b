#pragma once
// The program's own footing on the host: the zerun group, the directory tree under /srv/zerun, the
// managed-files list, the program files and the trusted signing key. The operations that belong to
// the manager (stored logins, the downloader, the update run and the packaged sync) sit above this
// layer and come in through AssetServices; the command line passes the real ones.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::setup::config::assets {

inline constexpr std::string_view LOG_TARGET = "zerun_server::system::setup::config::assets";

inline constexpr std::string_view ZERUN_GROUP = "zerun";
inline constexpr std::string_view MANAGER_CONFIG_PATH = "/etc/zerun/zerun.cfg";
inline constexpr std::string_view MANAGER_CONFIG_DIR = "/etc/zerun";
inline constexpr std::string_view MANAGER_CONFIG_REMOTE_PATH = "/Parts/Manager/zerun.cfg";
inline constexpr std::string_view PACKAGED_MANAGER_CONFIG = "/usr/share/zerun/assets/config/zerun.cfg";
inline constexpr std::string_view MANAGER_LOGIN_ENTRY = "legacy_manager";
inline constexpr std::string_view PACKAGED_KEY_PATH = "/usr/share/zerun/assets/keys/Zerun-Server_public.asc";
inline constexpr std::string_view INSTALLED_KEY_PATH = "/srv/zerun/keys/gpg/Zerun-Server_public.asc";
inline constexpr std::string_view INSTALLED_KEY_DIR = "/srv/zerun/keys/gpg";

inline constexpr std::uint64_t GROUPADD_TIMEOUT_SECS = 30;
inline constexpr std::uint64_t GPG_IMPORT_TIMEOUT_SECS = 120;
inline constexpr std::uint64_t GPG_LIST_TIMEOUT_SECS = 60;
inline constexpr std::uint64_t GPG_TRUST_TIMEOUT_SECS = 60;

inline constexpr std::uint32_t MANAGER_CONFIG_MODE = 0644;
inline constexpr std::uint32_t INSTALLED_KEY_DEFAULT_MODE = 0644;
// Directories made for programs and the key that every user must be able to enter.
inline constexpr std::uint32_t OPEN_DIR_MODE = 0755;

struct AssetDirectory {
    std::string_view path;
    std::uint32_t mode;
    bool group_owned;
};

// In creation order. The log and temporary directories are shared by every user, so they carry
// the sticky bit: nobody removes or renames another user's files there.
inline constexpr AssetDirectory ASSET_DIRECTORIES[] = {
    {"/srv/zerun", 0755, false},        {"/srv/zerun/backup", 0750, true},  {"/srv/zerun/config", 0755, false},
    {"/srv/zerun/data", 0750, true},    {"/srv/zerun/keys", 0755, false},   {"/srv/zerun/keys/access", 0700, false},
    {"/srv/zerun/log", 01777, false},   {"/srv/zerun/scripts", 0700, false}, {"/srv/zerun/tmp", 01777, false},
};

// What the step needs from the manager.
struct AssetServices {
    // Whether a login of the given entry is stored.
    std::function<bool(std::string_view entry)> credentials_available;
    // Downloads an address of the management server to a target path (temporary file and rename).
    std::function<runtime::Task<void>(std::string address, std::string target)> download_file_with_login;
    // The program files without a login, and the full update run with one.
    std::function<runtime::Task<void>(bool quiet)> sync_packaged_assets;
    std::function<runtime::Task<void>(bool quiet)> run_update;
    // The management server's base address.
    std::string manager_base_url;
};

// The fingerprint of the first "fpr" record of a gpg colon listing with a non-empty field 10; none
// when there is none or the first "fpr" record has fewer than ten fields.
std::optional<std::string> parse_gpg_fingerprint(std::string_view listing);

// Whether the content, trimmed of white space, is one ASCII-armoured OpenPGP public key block.
bool is_armored_public_key(std::string_view content);

// The id of the zerun group, created with groupadd when missing.
runtime::Task<std::uint32_t> ensure_zerun_group();

runtime::Task<void> prepare_asset_directories(std::uint32_t group_id);
runtime::Task<void> install_manager_config(const AssetServices& services);
runtime::Task<void> trust_encryption_key();

// The whole step: group, directories, managed-files list, program files, signing key.
runtime::Task<void> prepare_assets(AssetServices services);

} // namespace zerun_server::system::setup::config::assets
