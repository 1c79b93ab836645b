#pragma once
// Saving the loaded rules of both families to /etc/iptables, where the boot-time restore service
// netfilter-persistent reads them, without the per-country GeoIP matches (rebuilt at run time).

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::system::firewall::persist {

using runtime::Task;

inline constexpr std::string_view TARGET = "zerun_server::system::firewall::persist";

inline constexpr std::string_view BOOT_RESTORE_SERVICE = "netfilter-persistent";
// The save tools' time grows faster than linearly with the rule count: ip6tables-save of a
// blocklist of 300000 entries takes about 30 s on the nft backend, so 30 s would fail the daily
// update of a list the size limit admits. The save goes to a temporary file, so a longer limit
// never leaves a partial rules file.
inline constexpr std::uint64_t SAVE_TIMEOUT_SECS = 120;
inline constexpr std::uint64_t SERVICE_CHECK_TIMEOUT_SECS = 15;
inline constexpr std::uint64_t SERVICE_ENABLE_TIMEOUT_SECS = 30;
inline constexpr std::uint32_t RULES_FILE_MODE = 0600;

// The text that marks a rule using the GeoIP match; such lines never reach the saved files.
inline constexpr std::string_view GEOIP_MATCH_TEXT = "-m geoip";

// Saves IPv4 into /etc/iptables/rules.v4, then IPv6 into rules.v6, then makes sure the restore
// service is enabled. Each file is replaced whole: the save goes to a new hidden file beside it,
// is cleaned of GeoIP matches, flushed to disk and renamed over the old one, so a failed or
// killed save keeps the previous rules. Requires root; never creates /etc/iptables.
Task<void> persist_rules();

// Removes every line containing "-m geoip" from the file, rewriting it in place (without
// creating it) only when a line was removed. Gives the number of lines removed.
Task<std::uint64_t> strip_geoip_matches(std::string path);

// The text without its GeoIP match lines, each kept line ending in a line feed, and how many
// lines were dropped.
struct StrippedRules {
    std::string text;
    std::uint64_t removed = 0;
};
StrippedRules strip_geoip_lines(std::string_view text);

} // namespace zerun_server::system::firewall::persist
