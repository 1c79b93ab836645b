#pragma once
// The loaded rules of both families as the listing tool prints them, split into the system's two
// chains and everything else; the firewall listing commands print from this.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::firewall::listing {

using runtime::Task;

inline constexpr std::string_view TARGET = "zerun_server::system::firewall::listing";

inline constexpr std::string_view LISTING_TEMP_PREFIX = "firewall_listing";
inline constexpr std::uint64_t LISTING_TIMEOUT_SECS = 30;
inline constexpr std::uint32_t LISTING_FILE_MODE = 0600;

// One family's listing, each line as the tool printed it (line ending removed, leading white
// space kept). A list is empty when its chain does not exist; no list ends with a blank line.
struct ListingSections {
    // Every chain but BLOCKLIST and GEOIP, with their headers and the blank separator lines.
    std::vector<std::string> configuration;
    // The BLOCKLIST chain, from its header line on.
    std::vector<std::string> blocklist;
    // The GEOIP chain, from its header line on.
    std::vector<std::string> geoip;

    bool operator==(const ListingSections&) const = default;
};

struct FirewallStatus {
    ListingSections ipv4;
    ListingSections ipv6;
};

// Lists the filter table of both families ("-w", "-n", "-L") and splits each. Requires root.
Task<FirewallStatus> firewall_status();

// Runs the program with its standard output going into a fresh temporary file below the
// program's temporary directory, reads that back whole as UTF-8 and removes it. The listing of a
// large chain is far beyond what the runner keeps of an output stream, hence the file.
Task<std::string> capture_listing(std::string program, std::vector<std::string> args);

ListingSections split_listing_sections(std::string_view text);

// The rule lines: not blank, not a chain header, not the column titles, not a RETURN rule.
std::uint64_t count_rule_lines(const std::vector<std::string>& lines);

} // namespace zerun_server::system::firewall::listing
