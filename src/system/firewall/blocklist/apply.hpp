#pragma once
// Replacing the content of each family's blocklist chain in one restore run.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "system/firewall/blocklist/download.hpp"
#include "system/firewall/mod.hpp"

namespace zerun_server::system::firewall::blocklist::apply {

using runtime::Task;

inline constexpr std::string_view APPLY_TARGET = "zerun_server::system::firewall::blocklist";
inline constexpr std::uint64_t RESTORE_TIMEOUT_SECS = 30;

// The restore tool's input for one family: the chain declared (which empties it), flushed, one
// DROP rule per entry of that family in list order, the final RETURN, COMMIT. Entries of the
// other family are skipped; each line ends with a line feed.
std::string build_blocklist_restore_script(std::span<const BlocklistEntry> entries, IpFamily family);

// Runs the restore program with "-w", "--noflush" and the family's script on standard input
// (30 s). Fails with "Failed to apply {label} blocklist rules" and the runner's error below it.
Task<void> restore_blocklist_chain(std::string program, std::span<const BlocklistEntry> entries,
                                   std::string label, IpFamily family);

// Restores the IPv4 chain, then the IPv6 chain, from the same entries. The entries must stay
// alive until the task ends.
Task<void> apply_blocklist(std::span<const BlocklistEntry> entries);

} // namespace zerun_server::system::firewall::blocklist::apply

namespace zerun_server::system::firewall::blocklist {
using apply::apply_blocklist;
using apply::build_blocklist_restore_script;
using apply::restore_blocklist_chain;
} // namespace zerun_server::system::firewall::blocklist
