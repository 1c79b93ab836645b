/*
 * Sets up the host side of Zerun in a fixed order: group, directories, manager list, program
 * files, encryption key. The group comes first because its id is needed to own some of the
 * directories. Stored login data decides, separately for the list and for the program files,
 * whether they are fetched or taken from the packaged copies. File system calls made here go
 * through run_blocking, so they do not hold up the coroutine threads. A step that throws ends the
 * sequence, and what earlier steps put in place stays.
 */
#include "system/setup/config/assets.hpp"

// g++ 12 misreads the coroutine frames' own operator new/delete pair in this file as mismatched
// (a known false positive of that release).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/config/file_ops.hpp"
#include "tools/accounts.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::assets {

namespace {

constexpr std::string_view ARMOR_HEADER = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view ARMOR_TAIL = "-----END PGP PUBLIC KEY BLOCK-----";

// Uses stat rather than lstat, so a link counts when its target exists and a dangling link does
// not. Any other stat failure also reads as absent.
bool exists_following_links(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Creates a directory (never through a symbolic link) and gives it `mode` whatever the umask.
runtime::Task<void> make_dir_with_mode(std::string path, std::uint32_t mode, std::string failure)
{
    try {
        co_await runtime::run_blocking([&path] { tools::files::dirs::ensure_dir_safe(path); });
    } catch (const Error& e) {
        throw e.context(std::move(failure));
    }
    // Runs for a directory that was already there too, so a mode changed by hand is set back. The
    // captured references stay valid because the coroutine's frame lives on while it waits.
    co_await runtime::run_blocking([&path, &mode] {
        if (::chmod(path.c_str(), mode) != 0)
            throw Error::os(errno).context(fmt::format("Set permissions on {}", path));
    });
}

// An ordinary blocking function, which is why its callers wrap it in run_blocking; it puts the
// caller's message above the cause.
std::string read_beneath_root(const std::string& path, std::string failure)
{
    try {
        return tools::files::io::read_file_beneath_root(path);
    } catch (const Error& e) {
        throw e.context(std::move(failure));
    }
}

} // namespace

// Takes the first usable "fpr" record of gpg's colon listing. In "fpr:::::::::ABCD:" the nine
// colons put ABCD at index 9, which is where gpg prints the fingerprint. gpg lists a primary key
// before its subkeys, so the first record belongs to the primary key.
std::optional<std::string> parse_gpg_fingerprint(std::string_view listing)
{
    std::size_t pos = 0;
    while (pos < listing.size()) {
        std::size_t end = listing.find('\n', pos);
        std::string_view line = listing.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? listing.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        // Pushes at least one field even for an empty line, so fields.front() below is always
        // valid.
        while (true) {
            std::size_t colon = line.find(':', start);
            fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos)
                break;
            start = colon + 1;
        }
        if (fields.front() != "fpr")
            continue;
        // A record cut short makes the whole listing count as unreadable, whereas an empty tenth
        // field merely moves the search on to the next record.
        if (fields.size() < 10)
            return std::nullopt;
        if (fields[9].empty())
            continue;
        return std::string(fields[9]);
    }
    return std::nullopt;
}

// Checks the frame alone and leaves the data between the markers to gpg. Trimming first keeps the
// usual final line feed from defeating the test for the tail.
bool is_armored_public_key(std::string_view content)
{
    const std::string trimmed = tools::text::trim_unicode(content);
    std::string_view t = trimmed;
    return t.size() >= ARMOR_HEADER.size() && t.starts_with(ARMOR_HEADER) && t.ends_with(ARMOR_TAIL);
}

runtime::Task<std::uint32_t> ensure_zerun_group()
{
    if (auto group = tools::accounts::find_group(ZERUN_GROUP))
        co_return group->gid;
    try {
        std::vector<std::string> args{std::string(ZERUN_GROUP)};
        co_await tools::command::run_command("groupadd", std::move(args), GROUPADD_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to create zerun group");
    }
    // Looked up again because the id is chosen by groupadd and is not known here until the group
    // exists.
    auto group = tools::accounts::find_group(ZERUN_GROUP);
    if (!group)
        throw Error("Group zerun is missing after creation");
    co_return group->gid;
}

runtime::Task<void> prepare_asset_directories(std::uint32_t group_id)
{
    for (const AssetDirectory& row : ASSET_DIRECTORIES) {
        const std::string path(row.path);
        co_await make_dir_with_mode(path, row.mode, "Failed to create Zerun directory");
        if (!row.group_owned)
            continue;
        // Reads the present owner and passes it back, so that only the group changes.
        co_await runtime::run_blocking([&path, &group_id] {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0)
                throw Error::os(errno).context(fmt::format("Read metadata for {}", path));
            file_ops::set_owner(path, st.st_uid, group_id);
        });
    }
}

// Ends with the list in place and its mode set, whichever source it came from. A failed download
// is thrown and does not fall back to the packaged copy, which serves hosts without a stored
// login.
runtime::Task<void> install_manager_config(const AssetServices& services)
{
    const std::string target(MANAGER_CONFIG_PATH);
    co_await make_dir_with_mode(std::string(MANAGER_CONFIG_DIR), OPEN_DIR_MODE, "Failed to prepare /etc/zerun directory");

    if (services.credentials_available(MANAGER_LOGIN_ENTRY)) {
        const std::string address = services.manager_base_url + std::string(MANAGER_CONFIG_REMOTE_PATH);
        try {
            // Two nested handlers give two layers of context: "Failed to download zerun.cfg" on
            // top, the address below it, then the cause.
            try {
                co_await services.download_file_with_login(address, target);
            } catch (const Error& e) {
                throw e.context(fmt::format("Failed to download {}", address));
            }
        } catch (const Error& e) {
            throw e.context("Failed to download zerun.cfg");
        }
    } else {
        const std::string packaged(PACKAGED_MANAGER_CONFIG);
        const bool present = co_await runtime::run_blocking([&packaged] { return exists_following_links(packaged); });
        if (!present)
            throw Error(fmt::format("Packaged zerun.cfg missing at {}", packaged));
        std::string content = co_await runtime::run_blocking(
            [&packaged] { return read_beneath_root(packaged, "Failed to read packaged zerun.cfg"); });
        // A link at the list's place is refused, not followed or replaced.
        co_await runtime::run_blocking([&target] {
            // lstat looks at the link itself. When it fails, as on a first install with no file
            // yet, the check passes and the write goes ahead.
            struct stat st {};
            if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                throw Error::os(ELOOP).context(fmt::format("Failed to open {}", target));
        });
        // Written beside the target and renamed over it, so a reader never sees half a list.
        std::string temp;
        try {
            temp = co_await file_ops::write_temp_file(target, std::move(content), MANAGER_CONFIG_MODE);
            co_await file_ops::replace_file(temp, target, MANAGER_CONFIG_MODE);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to write {}", target));
        }
    }
    // Needed above all after a download, since the mode is not handed to download_file_with_login.
    co_await runtime::run_blocking([&target] {
        if (::chmod(target.c_str(), MANAGER_CONFIG_MODE) != 0)
            throw Error::os(errno).context("Failed to set permissions on zerun.cfg");
    });
}

// Installs the packaged key file, imports it, reads its fingerprint and marks that key as trusted.
// Each step relies on the one before: gpg reads the installed copy, and the ownertrust entry names
// the key by the fingerprint found there.
runtime::Task<void> trust_encryption_key()
{
    const std::string installed(INSTALLED_KEY_PATH);
    const std::string packaged(PACKAGED_KEY_PATH);
    co_await make_dir_with_mode(std::string(INSTALLED_KEY_DIR), OPEN_DIR_MODE,
                                "Failed to create Zerun encryption key directory");

    const bool present = co_await runtime::run_blocking([&packaged] { return exists_following_links(packaged); });
    if (!present)
        throw Error(fmt::format("Packaged Zerun encryption key is missing at {}", packaged));
    std::string content = co_await runtime::run_blocking(
        [&packaged] { return read_beneath_root(packaged, "Failed to read packaged Zerun encryption key"); });
    // Tested before anything is written, so a damaged packaged file leaves the previously
    // installed key as it was.
    if (!is_armored_public_key(content))
        throw Error("Packaged Zerun encryption key is not a valid ASCII armored public key");

    // An installed key keeps the mode it has; the default is for a first install.
    const std::uint32_t mode = co_await file_ops::existing_file_mode(installed, INSTALLED_KEY_DEFAULT_MODE);
    std::string temp;
    try {
        temp = co_await file_ops::write_temp_file(installed, std::move(content), mode);
    } catch (const Error& e) {
        throw e.context("Failed to write Zerun encryption key file");
    }
    try {
        co_await file_ops::replace_file(temp, installed, mode);
    } catch (const Error& e) {
        throw e.context("Failed to replace Zerun encryption key file");
    }

    try {
        std::vector<std::string> args{"--batch", "--yes", "--import", installed};
        co_await tools::command::run_command("gpg", std::move(args), GPG_IMPORT_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to import Zerun encryption key");
    }
    // The trust goes to the key in this very file: a keyring may hold other keys whose user id
    // names the program, and the first of those must not become ultimately trusted.
    std::string listing;
    try {
        // show-only makes gpg print the keys in the file without importing them, and --with-colons
        // gives the record format that parse_gpg_fingerprint reads.
        std::vector<std::string> args{"--batch", "--with-colons", "--import-options", "show-only", "--import", installed};
        listing = co_await tools::command::run_command("gpg", std::move(args), GPG_LIST_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to query Zerun encryption key fingerprint");
    }
    const auto fingerprint = parse_gpg_fingerprint(listing);
    if (!fingerprint)
        throw Error("Zerun encryption key fingerprint could not be determined");
    try {
        std::vector<std::string> args{"--batch", "--yes", "--import-ownertrust"};
        // gpg takes ownertrust as "fingerprint:level:" lines on standard input, and level 6 means
        // ultimate trust.
        co_await tools::command::run_command_with_stdin("gpg", std::move(args), fmt::format("{}:6:\n", *fingerprint),
                                                        GPG_TRUST_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to mark Zerun encryption key as trusted");
    }
    ZLOG_INFO(LOG_TARGET, "Zerun encryption key was imported and trusted.");
}

// Takes the services by value so that they live in this coroutine's frame across its suspensions;
// install_manager_config borrows them by reference and is awaited before they go.
runtime::Task<void> prepare_assets(AssetServices services)
{
    const std::uint32_t gid = co_await ensure_zerun_group();
    co_await prepare_asset_directories(gid);
    co_await install_manager_config(services);
    // Asked afresh: the list's phase may have changed what is stored.
    const bool with_login = services.credentials_available(MANAGER_LOGIN_ENTRY);
    // Only the chosen one of the two calls is made.
    runtime::Task<void> program_files = with_login ? services.run_update(true) : services.sync_packaged_assets(true);
    co_await std::move(program_files);
    co_await trust_encryption_key();
}

} // namespace zerun_server::system::setup::config::assets
