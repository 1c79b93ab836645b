#pragma once
// The package catalogue setup offers as a checklist, the Debian release read from /etc/os-release
// that filters it, and dpkg's installed state of a package.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "system/packages.hpp"

namespace zerun_server::system::setup::packages {

// One catalogue row.
struct PackageSpec {
    // The Debian package name, the one every package tool is given.
    std::string_view name;
    // Shown instead of the name in the checklist, as step title and in failure messages.
    std::optional<std::string_view> display_name;
    std::string_view description;
    // The Debian major versions the row is offered for; empty: every version.
    std::span<const std::uint8_t> debian_versions;
    // Must be present: a missing one cannot be deselected and is always installed.
    bool mandatory = false;
    // Starts selected when the package is missing.
    bool default_selected = false;

    std::string_view shown_name() const { return display_name ? *display_name : name; }
};

// A catalogue row and whether dpkg has the package installed.
struct PackageItem {
    PackageSpec spec;
    bool installed = false;
};

namespace detail {
inline constexpr std::uint8_t DEBIAN_12[] = {12};
inline constexpr std::uint8_t DEBIAN_13[] = {13};
} // namespace detail

inline constexpr std::array<PackageSpec, 35> PACKAGE_CATALOG{{
    {"bash-completion", {}, "Programmable Bash completion loader", {}, false, true},
    {"bc", {}, "Command-line calculator for diagnostics", {}, false, true},
    {"bzip2", {}, "bzip2 compression", {}, false, true},
    {"chrony", {}, "Network time synchronization", detail::DEBIAN_13, false, true},
    {"curl", {}, "Transfer data from or to a server", {}, true, true},
    {"debhelper", {}, "Debian packaging helper", {}, false, true},
    {"dh-dkms", {}, "DKMS packaging helper", {}, false, true},
    {"dnsutils", {}, "DNS query utilities", {}, false, true},
    {"fail2ban", {}, "Intrusion prevention", {}, true, true},
    {"gdebi-core", {}, "Deb package installer", {}, false, true},
    {"gnupg", {}, "Encryption utilities", {}, true, true},
    {"htop", {}, "Interactive process viewer", {}, false, true},
    {"ipcalc-ng", {}, "IP subnet calculator", {}, false, true},
    {"iptables", {}, "Firewall management", {}, true, true},
    {"iptables-persistent", {}, "Persist firewall rules", {}, true, true},
    {"jq", {}, "JSON processor", {}, false, true},
    {"default-mysql-client-core", "mysql-client-core", "MySQL client tools", {}, false, true},
    {"yq", {}, "YAML processor", {}, false, true},
    {"ncdu", {}, "Disk usage viewer", {}, false, true},
    {"net-tools", {}, "Legacy network tools", {}, false, true},
    {"ntp", {}, "Network time protocol", detail::DEBIAN_12, false, true},
    {"openssh-server", {}, "Secure shell server", {}, true, true},
    {"pwgen", {}, "Random password generator", {}, false, true},
    {"qemu-guest-agent", {}, "QEMU guest integration", {}, false, false},
    {"resolvconf", {}, "DNS resolver configuration manager", {}, true, true},
    {"rsyslog", {}, "System logging daemon", {}, true, true},
    {"screen", {}, "Terminal multiplexer", {}, false, true},
    {"speedtest", {}, "Ookla Speedtest CLI", {}, false, true},
    {"sudo", {}, "Privilege management", {}, true, true},
    {"tree", {}, "Directory listing", {}, false, true},
    {"vim", {}, "Text editor", {}, false, true},
    {"wget", {}, "File retrieval over HTTP and HTTPS", {}, false, true},
    {"zip", {}, "zip compression", {}, false, true},
    {"traceroute", {}, "Network path diagnostics", {}, false, true},
    {"zstd", {}, "zstd compression", {}, false, true},
}};

// Whether the row is offered on this Debian major version; with the version unknown every row is.
bool is_offered(const PackageSpec& spec, std::optional<std::uint8_t> debian_version);

inline constexpr std::string_view OS_RELEASE_PATH = "/etc/os-release";

// The major version from the first VERSION_ID line whose value (trimmed, quotes removed, the part
// before the first ".") is an unsigned 8-bit decimal number.
std::optional<std::uint8_t> parse_debian_version(std::string_view os_release);
// The first non-empty VERSION_CODENAME value (trimmed, quotes removed).
std::optional<std::string> parse_debian_codename(std::string_view os_release);
// 10 buster, 11 bullseye, 12 bookworm, 13 trixie.
std::optional<std::string_view> debian_codename_for_version(std::uint8_t version);

// dpkg's installed-state test, the one the firewall uses too.
using system::packages::is_installed_status;

inline constexpr std::uint64_t DPKG_QUERY_TIMEOUT_SECS = 10;

// `dpkg-query -W -f=${Status} NAME`, started directly (nothing logged on failure), 10 s. A
// package dpkg does not know is not installed. Errors: "Timed out while querying dpkg status",
// "Failed to wait for dpkg-query command", "dpkg-query failed for {name}: {stderr}".
runtime::Task<bool> is_package_installed(std::string name);

} // namespace zerun_server::system::setup::packages
