/*
 * Works out which packages to offer, asks the operator and hands the choice on. The release
 * version narrows the catalogue, the rows left are probed for their installed state, and the
 * resulting items feed both the checklist and the selection. From then on a row is known only by
 * its position in that item list, so the list must not be reordered or filtered between the dialog
 * and apply_package_selection.
 */
#include "system/setup/packages/section.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/packages/debian.hpp"
#include "system/setup/packages/geoip.hpp"
#include "system/setup/ui/packages.hpp"

namespace zerun_server::system::setup::packages {

// The log line dereferences debian_version, so this relies on is_offered turning a row down only
// when a version is known.
std::vector<PackageSpec> offered_packages(std::optional<std::uint8_t> debian_version)
{
    std::vector<PackageSpec> kept;
    for (const PackageSpec& spec : PACKAGE_CATALOG) {
        if (is_offered(spec, debian_version))
            kept.push_back(spec);
        else
            ZLOG_INFO(selection::LOG_TARGET, "Skipping package {} for Debian {}", spec.name, unsigned(*debian_version));
    }
    return kept;
}

runtime::Task<std::optional<std::uint8_t>> detect_debian_version()
{
    std::string content;
    try {
        content = co_await debian::read_os_release();
    } catch (const Error& e) {
        ZLOG_WARN(debian::LOG_TARGET, "Failed to read {} to detect Debian version: {}", OS_RELEASE_PATH, e.message());
        co_return std::nullopt;
    }
    std::optional<std::uint8_t> version = parse_debian_version(content);
    if (!version)
        ZLOG_WARN(debian::LOG_TARGET, "Unable to parse Debian version from {}", OS_RELEASE_PATH);
    co_return version;
}

runtime::Task<std::vector<PackageItem>> probe_installed(std::vector<PackageSpec> specs)
{
    std::vector<PackageItem> items;
    items.reserve(specs.size());
    for (const PackageSpec& spec : specs) {
        const bool installed = co_await is_package_installed(std::string(spec.name));
        items.push_back(PackageItem{spec, installed});
    }
    co_return items;
}

// The five vectors run parallel to items. An installed row starts unchecked even if it is a
// default, so it is reinstalled only on request; a mandatory row is locked only while it is
// missing.
ChecklistInput checklist_input(const std::vector<PackageItem>& items)
{
    ChecklistInput in;
    for (const PackageItem& item : items) {
        in.labels.push_back(fmt::format("{} - {}", item.spec.shown_name(), item.spec.description));
        in.defaults.push_back(item.spec.default_selected && !item.installed);
        in.installed.push_back(item.installed);
        in.mandatory.push_back(item.spec.mandatory);
        in.locked.push_back(item.spec.mandatory && !item.installed);
    }
    return in;
}

// With items 0 (mandatory, missing), 1 (mandatory, installed) and 2 (optional), checked {2} gives
// {0, 2}; item 1 is taken only if it was checked.
selection::Selection selection_with_mandatory(const std::vector<std::size_t>& checked,
                                              const std::vector<PackageItem>& items)
{
    selection::Selection chosen(checked.begin(), checked.end());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].spec.mandatory && !items[i].installed)
            chosen.insert(i);
    return chosen;
}

runtime::Task<void> run_packages_section()
{
    const std::optional<std::uint8_t> version = co_await detect_debian_version();
    std::vector<PackageItem> items = co_await probe_installed(offered_packages(version));
    const ChecklistInput in = checklist_input(items);
    // The lambda borrows in, which stays alive because this coroutine is suspended until the
    // dialog returns.
    const std::vector<std::size_t> checked = co_await runtime::run_blocking([&in] {
        return ui::select_packages_dialog(in.labels, in.defaults, in.installed, in.mandatory, in.locked);
    });
    selection::Selection chosen = selection_with_mandatory(checked, items);
    if (chosen.empty()) {
        std::fputs("No packages selected.\n", stdout);
        std::fflush(stdout);
    } else {
        co_await selection::apply_package_selection(std::move(items), std::move(chosen));
    }
    // Reached with or without a selection, but not when apply_package_selection throws, as it does
    // after Ctrl+C.
    co_await geoip::configure_geoip_support();
}

} // namespace zerun_server::system::setup::packages
