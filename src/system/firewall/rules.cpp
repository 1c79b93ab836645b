/*
 * Makes firewall changes repeatable: a quiet probe runs first, and the change runs when the probe
 * throws. The probe's error counts as an answer, not a failure, so a timeout leads down the same
 * path as a missing rule or chain. Saving is a separate call, to be made once the changes are
 * done.
 */
#include "system/firewall/rules.hpp"

#include <utility>

#include "error.hpp"
#include "log.hpp"
#include "system/firewall/persist.hpp"
#include "tools/command/runner.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::firewall::rules {

namespace command = tools::command;

namespace {

// Looks through the whole chain because the tool's own output may sit beneath context added on the
// way up.
bool says_chain_exists(const Error& error)
{
    for (const auto& text : error.chain())
        if (text.find(CHAIN_EXISTS_TEXT) != std::string::npos)
            return true;
    return false;
}

} // namespace

Task<void> ensure_rule(std::string program, std::vector<std::string> check_args, std::vector<std::string> add_args)
{
    // Holds the error past the handler, since C++ allows no co_await inside a catch block and the
    // add must be awaited.
    std::optional<Error> missing;
    try {
        co_await command::run_command_quiet(program, check_args, RULE_CHECK_TIMEOUT_SECS);
        co_return;
    } catch (const Error& e) {
        missing = e;
    }
    ZLOG_DEBUG(TARGET, "Missing firewall rule for {} {}. Inserting rule. {}", program,
               tools::text::quote_list(check_args), *missing);
    co_await command::run_command(std::move(program), std::move(add_args), RULE_ADD_TIMEOUT_SECS);
}

Task<void> ensure_chain(std::string program, std::string chain)
{
    bool listed = false;
    try {
        std::vector<std::string> list_args{"-w", "-n", "-L", chain};
        co_await command::run_command_quiet(program, std::move(list_args), CHAIN_LIST_TIMEOUT_SECS);
        listed = true;
    } catch (const Error&) {
        // Absent, or the listing failed: creating it decides.
    }
    if (listed)
        co_return;
    std::optional<Error> failure;
    try {
        std::vector<std::string> create_args{"-w", "-N", chain};
        co_await command::run_command(program, std::move(create_args), CHAIN_CREATE_TIMEOUT_SECS);
        co_return;
    } catch (const Error& e) {
        failure = e;
    }
    // A failure for another reason reaches the caller as it was thrown.
    if (!says_chain_exists(*failure))
        throw *failure;
    ZLOG_DEBUG(TARGET, "Firewall chain {} already exists for {}", chain, program);
}

Task<void> save_firewall_rules()
{
    co_await persist::persist_rules();
    ZLOG_INFO(TARGET, "Persisted firewall rules to /etc/iptables");
}

} // namespace zerun_server::system::firewall::rules
