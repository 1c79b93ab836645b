#pragma once
// The two idempotent rule operations every firewall change is built from, and the save of the
// rules after a change. Every argument list given to a rule tool begins with "-w", so each run
// waits for the xtables lock (bounded by the run's time limit) instead of failing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace zerun_server::system::firewall::rules {

using runtime::Task;

inline constexpr std::string_view TARGET = "zerun_server::system::firewall::rules";

inline constexpr std::uint64_t RULE_CHECK_TIMEOUT_SECS = 15;
inline constexpr std::uint64_t RULE_ADD_TIMEOUT_SECS = 15;
inline constexpr std::uint64_t CHAIN_LIST_TIMEOUT_SECS = 15;
inline constexpr std::uint64_t CHAIN_CREATE_TIMEOUT_SECS = 15;

// What the rule tools print when asked to create a chain that is already there.
inline constexpr std::string_view CHAIN_EXISTS_TEXT = "Chain already exists";

// Runs the check list ("-C") quietly; when the check fails for whatever reason the rule counts as
// missing and the add list ("-I" or "-A") runs. An existing rule is neither moved nor duplicated.
// The add's failure is thrown unchanged.
Task<void> ensure_rule(std::string program, std::vector<std::string> check_args,
                       std::vector<std::string> add_args);

// Lists the chain quietly ("-w", "-n", "-L", chain); when that fails, creates it ("-w", "-N",
// chain). A creation that fails because the chain exists after all counts as success: the listing
// of a very large chain can outlast its time limit although the chain is there.
Task<void> ensure_chain(std::string program, std::string chain);

// Saves the rules of both families (persist::persist_rules) and logs the success.
Task<void> save_firewall_rules();

} // namespace zerun_server::system::firewall::rules
