/*
 * Installs packaged assets over their deployed counterparts when the packaged version is newer or,
 * outside the scripts area, when the target is absent. The two tasks hand the file work to
 * run_blocking; sync_blocking walks the areas and calls install_blocking for each entry, which
 * compares versions, settles the mode, replaces the file and reads the version back.
 * packaged_asset_path maps the other way, from a deployed path to its packaged source.
 */
#include "manager/updater/packaged.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "manager/metadata.hpp"
#include "manager/updater/display.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/files/replace.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::updater::packaged {

namespace files = tools::files;
namespace path = tools::files::path;

namespace {

struct Area {
    std::string_view source;
    std::string_view deployed;
    // Scripts are only brought up to date where they are deployed, never created.
    bool only_if_target_exists;
};

// Read in both directions: sync_blocking goes from source to deployed, packaged_asset_path from
// deployed to source. A new row therefore affects both.
constexpr Area AREAS[] = {
    {"/usr/share/zerun/assets/bin", "/usr/bin", false},
    {"/usr/share/zerun/assets/sbin", "/usr/sbin", false},
    {"/usr/share/zerun/assets/scripts", "/srv/zerun/scripts", true},
};

// Every check comes before the replacement begins, so an early return or an error up to that point
// leaves the target as it was.
void install_blocking(const std::string& target, const std::string& packaged, bool quiet,
                      bool only_if_target_exists)
{
    if (!can_open_file(packaged)) {
        display_warning(quiet, fmt::format("Packaged asset missing: {}", packaged));
        return;
    }
    // The test above follows links and lstat does not, so a link to an existing file passes there
    // and is stopped here.
    if (S_ISLNK(tools::sys::lstat(packaged).st_mode))
        throw Error(fmt::format("Refusing to read packaged symlink {}", packaged));
    // This looks at the single file, while sync_blocking tests only the deployed directory: a
    // script absent from an existing directory is skipped here.
    if (only_if_target_exists && !can_open_file(target)) {
        ZLOG_INFO(PACKAGED_TARGET, "Skipping packaged asset {} because target is missing", target);
        return;
    }
    files::ensure_no_symlink_ancestors(target);

    std::string target_version =
        with_context("Failed to read target version", [&] { return metadata::read_local_version(target); });
    std::string packaged_version =
        with_context("Failed to read packaged version", [&] { return metadata::read_local_version(packaged); });
    // An absent target skips the comparison. Its version reads as 0.0.0, so without this test a
    // packaged 0.0.0 would count as equal and never be installed.
    if (can_open_file(target)) {
        std::strong_ordering order = with_context("Failed to compare version values", [&] {
            return metadata::compare_versions(target_version, packaged_version);
        });
        // Equality is numeric: a local 1.2 against a packaged 1.2.0 returns here and the file is
        // not rewritten, although the texts differ.
        if (order == std::strong_ordering::equal) {
            ZLOG_INFO(PACKAGED_TARGET, "{} is already up to date", target);
            return;
        }
        if (order == std::strong_ordering::greater) {
            ZLOG_INFO(PACKAGED_TARGET, "Skipping packaged asset {} because local version {} is newer than packaged {}",
                      target, target_version, packaged_version);
            return;
        }
    }

    // The mode is known and valid before anything is written: a bad power line leaves the target
    // as it was instead of a new, non-executable command.
    unsigned mode = metadata::parse_permission_bits(metadata::read_local_power(packaged));
    // The whole text is in memory before the replacement begins, so a failed read leaves nothing
    // to undo.
    std::string content = read_packaged_content(packaged);

    // Private while it is written; the final mode goes onto the descriptor before the rename.
    files::AtomicReplace replacement = files::AtomicReplace::begin(target, 0600);
    replacement.write(content);
    replacement.set_mode(mode);
    replacement.commit();

    // Reads the header back through the target's path. The texts are compared byte for byte, as
    // the same content must give the same version line. The check follows the commit, so its error
    // does not bring the former file back.
    std::string installed_version = metadata::read_local_version(target);
    if (installed_version != packaged_version)
        throw Error(fmt::format("Packaged update failed for {}", target));
    if (target_version == metadata::MISSING_FILE_VERSION)
        display_info(quiet, fmt::format("Installed {} (version {})", target, packaged_version));
    else
        display_info(quiet, fmt::format("Updated {} from version {} to {}", target, target_version, packaged_version));
}

// The entry names of a directory, in the order it yields them.
std::vector<std::string> list_directory(std::string_view dir)
{
    DIR* d = ::opendir(std::string(dir).c_str());
    if (d == nullptr)
        throw Error::os(errno);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// An error from one asset ends the sync, and the remaining entries and areas are not visited. An
// area whose source directory is absent is passed over without a message.
void sync_blocking(bool quiet)
{
    display_info(quiet, "Syncing packaged Zerun assets ...");
    for (const Area& area : AREAS) {
        if (!can_open_file(area.source))
            continue;
        if (area.only_if_target_exists && !can_open_file(area.deployed))
            continue;
        // An entry z_a of the first area pairs /usr/bin/z_a as target with
        // /usr/share/zerun/assets/bin/z_a as source.
        for (const std::string& name : list_directory(area.source))
            install_blocking(path::join(area.deployed, name), path::join(area.source, name), quiet,
                             area.only_if_target_exists);
    }
}

} // namespace

// Only the final name is carried over to the source: /usr/sbin/z_b gives
// /usr/share/zerun/assets/sbin/z_b, and a path outside the areas gives nothing. The result is not
// tested for existence.
std::optional<std::string> packaged_asset_path(std::string_view target)
{
    std::optional<std::string_view> name = path::final_name(target);
    if (!name || !tools::text::is_valid_utf8(*name))
        return std::nullopt;
    for (const Area& area : AREAS) {
        if (path::within(target, area.deployed))
            return path::join(area.source, *name);
    }
    return std::nullopt;
}

// Opening and reading carry separate contexts, so the message tells which of the two failed.
std::string read_packaged_content(std::string_view path)
{
    tools::sys::UniqueFd fd =
        with_context(fmt::format("Failed to open {}", path), [&] { return files::open_beneath_root(path, O_RDONLY, 0); });
    return with_context(fmt::format("Failed to read {}", path), [&] { return files::io::read_text(fd.get()); });
}

runtime::Task<void> install_packaged_file(std::string target, std::string packaged, bool quiet,
                                          bool only_if_target_exists)
{
    auto work = [&] { install_blocking(target, packaged, quiet, only_if_target_exists); };
    co_await runtime::run_blocking(std::move(work));
}

// The whole sync is one blocking job, so the assets are handled one after another.
runtime::Task<void> sync_packaged_assets(bool quiet)
{
    auto work = [quiet] { sync_blocking(quiet); };
    co_await runtime::run_blocking(std::move(work));
}

} // namespace zerun_server::manager::updater::packaged
