/*
 * Fills the GEOIP chain of both families with iptables-style commands, one at a time. The stages
 * depend on their order: the chain exists before INPUT jumps to it, it is emptied before it is
 * filled, and the closing RETURN comes after the country rules. An error in any stage ends the run
 * there with the family, and where it applies the country, in its context, except in the hook
 * stage, which passes errors on as they come.
 */
#include "system/firewall/geoip/chain.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "system/firewall/mod.hpp"
#include "system/firewall/rules.hpp"
#include "tools/command/runner.hpp"

namespace zerun_server::system::firewall::geoip::chain {

namespace cmd = tools::command;

// The code goes into the rule's match, while the name appears only in error texts. The array size
// is written out and must follow the table: too many entries do not compile, but too few would
// leave empty codes at the end, which would still be turned into rules.
const std::array<Country, 56> GEOIP_BLOCKED_COUNTRIES{{
    {"AF", "Afghanistan"},   {"AL", "Albania"},      {"DZ", "Algeria"},
    {"AZ", "Azerbaijan"},    {"BH", "Bahrain"},      {"BD", "Bangladesh"},
    {"BA", "Bosnia and Herzegovina"},                {"BR", "Brazil"},
    {"BN", "Brunei"},        {"BF", "Burkina Faso"}, {"TD", "Chad"},
    {"CN", "China"},         {"KM", "Comoros"},      {"DJ", "Djibouti"},
    {"EG", "Egypt"},         {"GM", "Gambia"},       {"GN", "Guinea"},
    {"IN", "India"},         {"ID", "Indonesia"},    {"IR", "Iran"},
    {"IQ", "Iraq"},          {"IL", "Israel"},       {"JO", "Jordan"},
    {"KZ", "Kazakhstan"},    {"XK", "Kosovo"},       {"KW", "Kuwait"},
    {"KG", "Kyrgyzstan"},    {"LB", "Lebanon"},      {"LY", "Libya"},
    {"MY", "Malaysia"},      {"MV", "Maldives"},     {"ML", "Mali"},
    {"MR", "Mauritania"},    {"MA", "Morocco"},      {"NE", "Niger"},
    {"NG", "Nigeria"},       {"OM", "Oman"},         {"PK", "Pakistan"},
    {"PS", "Palestine"},     {"QA", "Qatar"},        {"RU", "Russia"},
    {"SA", "Saudi Arabia"},  {"SN", "Senegal"},      {"SL", "Sierra Leone"},
    {"SO", "Somalia"},       {"KR", "South Korea"},  {"SS", "South Sudan"},
    {"SD", "Sudan"},         {"SY", "Syria"},        {"TJ", "Tajikistan"},
    {"TN", "Tunisia"},       {"TR", "Turkey"},       {"TM", "Turkmenistan"},
    {"AE", "United Arab Emirates"},                  {"UZ", "Uzbekistan"},
    {"YE", "Yemen"},
}};

using cmd::args_of;

// Can be run again on a filled chain, because the flush drops the earlier rules first. With 56
// countries and two families the country loop alone runs 112 commands.
Task<void> apply_geoip_chain()
{
    for (IpFamily family : IP_FAMILIES) {
        try {
            co_await rules::ensure_chain(resolve_tool(rule_tool(family)), std::string(GEOIP_CHAIN));
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to ensure {} GeoIP chain", family_label(family)));
        }
    }
    for (IpFamily family : IP_FAMILIES) {
        // The check and the insertion must describe the same rule, apart from the position that
        // only "-I" takes. If they drifted apart, the check would miss a hook that is already
        // there.
        auto check = args_of({"-w", "-C", "INPUT", "-m", "comment", "--comment", "GeoIP", "-j", GEOIP_CHAIN});
        auto add = args_of({"-w", "-I", "INPUT", "1", "-m", "comment", "--comment", "GeoIP", "-j", GEOIP_CHAIN});
        co_await rules::ensure_rule(resolve_tool(rule_tool(family)), std::move(check), std::move(add));
    }
    // Rules are appended below, so without the flush they would land behind the RETURN of the
    // previous run and never be reached.
    for (IpFamily family : IP_FAMILIES) {
        try {
            auto args = args_of({"-w", "-F", GEOIP_CHAIN});
            co_await cmd::run_command(resolve_tool(rule_tool(family)), std::move(args), 30);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to clear {} GeoIP chain", family_label(family)));
        }
    }
    for (const Country& country : GEOIP_BLOCKED_COUNTRIES) {
        for (IpFamily family : IP_FAMILIES) {
            try {
                auto args = args_of({"-w", "-A", GEOIP_CHAIN, "-m", "geoip", "--src-cc", country.code, "-j", "DROP"});
                co_await cmd::run_command(resolve_tool(rule_tool(family)), std::move(args), 15);
            } catch (const Error& e) {
                throw e.context(fmt::format("Failed to add {} GeoIP rule for {}", family_label(family), country.name));
            }
        }
    }
    // Packets that matched no country go back to INPUT and continue with the rule after the hook.
    // This must stay the last rule, as anything behind it is dead.
    for (IpFamily family : IP_FAMILIES) {
        try {
            auto args = args_of({"-w", "-A", GEOIP_CHAIN, "-j", "RETURN"});
            co_await cmd::run_command(resolve_tool(rule_tool(family)), std::move(args), 15);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to append {} GeoIP return rule", family_label(family)));
        }
    }
    ZLOG_INFO(TARGET, "Applied GeoIP blocking for {} countries", GEOIP_BLOCKED_COUNTRIES.size());
}

} // namespace zerun_server::system::firewall::geoip::chain
