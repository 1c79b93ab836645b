#pragma once
// The blocklist update: both families' BLOCKLIST chains made sure of and hooked into INPUT, then
// filled from the two downloaded lists (or emptied when the configuration turns the blocklist
// off), and the rules saved for the next boot.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "system/firewall/blocklist/apply.hpp"
#include "system/firewall/blocklist/download.hpp"

namespace zerun_server::system::firewall::blocklist {

using runtime::Task;

inline constexpr std::string_view TARGET = "zerun_server::system::firewall::blocklist";

// The blocklist server: a build setting (CMake cache variable ZERUN_BLOCKLIST_BASE_URL).
inline constexpr std::string_view BLOCKLIST_BASE_URL = ZERUN_BLOCKLIST_BASE_URL;
inline constexpr std::string_view BLOCKLIST_V4_PATH = "/aggregated_v4.txt";
inline constexpr std::string_view BLOCKLIST_V6_PATH = "/aggregated_v6.txt";

inline constexpr std::uint64_t HOOK_LIST_TIMEOUT_SECS = 15;

// The INPUT rule that sends packets through the chain, as the check, the insertion and the
// listing ("-S INPUT") write it.
std::vector<std::string> hook_check_args();
std::vector<std::string> hook_insert_args();
inline constexpr std::string_view HOOK_RULE_LINE = "-A INPUT -m comment --comment Blocklist -j BLOCKLIST";

// Whether a "-S INPUT" listing holds the hook rule (an exact line).
bool listing_has_hook(std::string_view listing);

// Whether the program's "-S INPUT" listing holds the hook rule; false when the listing fails.
Task<bool> hook_listed(std::string program);

// Both families' chains exist and are hooked into INPUT afterwards: chains created when missing
// (IPv4, then IPv6), then hooks inserted at position 2 when missing.
Task<void> ensure_chains_and_hooks();

// The update; gives the number of entries applied (both lists together), 0 when disabled.
Task<std::uint64_t> update_blocklist();

} // namespace zerun_server::system::firewall::blocklist
