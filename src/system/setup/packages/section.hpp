#pragma once
// The packages section of setup: the catalogue rows of this Debian release, dpkg's installed state
// of each, the checklist, the selection applied, and always the GeoIP support step after it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "system/setup/packages/catalog.hpp"
#include "system/setup/packages/selection.hpp"

namespace zerun_server::system::setup::packages {

// The catalogue rows offered on this version, in order; each dropped row is logged.
std::vector<PackageSpec> offered_packages(std::optional<std::uint8_t> debian_version);

// The Debian major version of /etc/os-release; none, with a warning, when it cannot be read or
// names none.
runtime::Task<std::optional<std::uint8_t>> detect_debian_version();

// Asks dpkg about each row, one after another; the first failing probe is the failure.
runtime::Task<std::vector<PackageItem>> probe_installed(std::vector<PackageSpec> specs);

// What the checklist gets, one element per item.
struct ChecklistInput {
    std::vector<std::string> labels;   // "{shown name} - {description}"
    std::vector<bool> defaults;        // selected by default and missing
    std::vector<bool> installed;
    std::vector<bool> mandatory;
    std::vector<bool> locked;          // mandatory and missing
};
ChecklistInput checklist_input(const std::vector<PackageItem>& items);

// The checked rows with every missing mandatory item added.
selection::Selection selection_with_mandatory(const std::vector<std::size_t>& checked,
                                              const std::vector<PackageItem>& items);

runtime::Task<void> run_packages_section();

} // namespace zerun_server::system::setup::packages
