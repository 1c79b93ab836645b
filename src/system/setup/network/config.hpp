#pragma once
// The network section of setup: configures the default interface for IPv4 and IPv6 in an
// ifupdown drop-in, /etc/network/interfaces.d/<interface>, written whole, and takes every older
// mention of the interface out of /etc/network/interfaces so the drop-in is the only
// configuration left. Nothing is applied at once; the configuration takes effect when the
// interfaces are next brought up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "system/setup/network/discovery.hpp"
#include "system/setup/ui/input.hpp"

namespace zerun_server::system::setup::network::config {

using network::DiscoveredAddress;
using network::IpFamily;
using network::LOG_TARGET;

enum class IpMode : std::uint8_t { dhcp = 0, static_address = 1, disabled = 2, automatic = 3 };

// The operator's choice for one family.
struct IpSettings {
    // Trimmed DNS server addresses in the order entered (Static only, possibly empty).
    std::vector<std::string> dns;
    // Static only: the trimmed address, with its prefix length written in plain decimal when one
    // was given ("192.0.2.10/24").
    std::optional<std::string> address;
    // Static only: the trimmed gateway.
    std::optional<std::string> gateway;
    IpMode mode = IpMode::dhcp;
    bool operator==(const IpSettings&) const = default;
};

inline constexpr std::string_view DEFAULT_IPV4_DNS = "9.9.9.9,149.112.112.112";
inline constexpr std::string_view DEFAULT_IPV6_DNS = "2620:fe::fe,2620:fe::9";

inline constexpr std::string_view INTERFACES_FILE = "/etc/network/interfaces";
inline constexpr std::string_view INTERFACES_DIR = "/etc/network/interfaces.d";
// What is added to /etc/network/interfaces when nothing there reads the drop-ins.
inline constexpr std::string_view INTERFACES_D_SOURCE_LINE = "source /etc/network/interfaces.d/*";

inline constexpr std::string_view HOTPLUG_QUESTION =
    "Enable allow-hotplug for interface startup recommended to avoid boot delays";

// The mode list of the family in display order, and the mode of an entry.
std::vector<std::string> mode_entries(IpFamily family);
// Fails with "Invalid IPv4 mode selection" / "Invalid IPv6 mode selection" outside the list.
IpMode mode_at(IpFamily family, std::size_t index);

// The text split at every comma, each piece trimmed, empty pieces dropped.
std::vector<std::string> split_dns_entries(std::string_view text);

// Checks the static form's texts for the family and gives the Static settings, or fails with the
// first fault found ("Invalid IPv4 address", "address does not match IPv4", "IPv4 address prefix
// must be between 0 and 32", "Invalid IPv4 gateway", "Invalid IPv4 DNS entry", ..., with the
// parser's error as cause).
IpSettings validate_static_settings(IpFamily family, const ui::NetworkSettings& form);

// The drop-in's text: the "auto"/"allow-hotplug" line, the IPv4 stanza, the IPv6 stanza.
std::string render_interface_stanza(std::string_view interface, const IpSettings& ipv4, const IpSettings& ipv6,
                                    bool allow_hotplug);

// The text without the interface: its words go from "auto" and "allow-hotplug" lines (a line
// left without any is dropped), and its "iface" stanzas go whole, blank and comment lines inside
// them included, up to the next unindented line that is not a comment. Carriage returns before
// line feeds are dropped; a final line feed stays when there was one.
std::string strip_interface_stanzas(std::string_view text, std::string_view interface);

// Whether a "source" or "source-directory" line of the file (in /etc/network) reads the drop-in
// of the interface.
bool sources_drop_in(std::string_view text, std::string_view interface);

// Whether a file configures the interface: an "iface" stanza of it, or its name on an "auto" or
// "allow-hotplug" line.
bool mentions_interface(std::string_view text, std::string_view interface);

// Every line whose first word is "nameserver", trimmed, in file order, each ended by a line
// feed; none when there is no such line.
std::optional<std::string> parse_resolver_nameservers(std::string_view text);

// The dialogs the section asks with; tests give scripted ones.
struct NetworkDialogs {
    std::function<std::optional<std::size_t>(const std::string& title, const std::vector<std::string>& items)>
        select_dialog;
    std::function<ui::NetworkSettings(const std::string& family, const std::optional<std::string>& address,
                                      const std::optional<std::string>& gateway,
                                      const std::optional<std::string>& dns)>
        network_settings_dialog;
    std::function<bool(const std::string& question, bool default_answer)> confirm_dialog;
};

// The full-screen terminal dialogs.
NetworkDialogs terminal_dialogs();

// The mode list and, for Static, the form with its validation. Esc in the list counts as the
// first entry; a mistyped form fails (there is no second attempt).
IpSettings prompt_network_settings(IpFamily family, const DiscoveredAddress& discovered, const NetworkDialogs& ui);

// The whole section.
runtime::Task<void> configure_network(NetworkDialogs ui = terminal_dialogs());

} // namespace zerun_server::system::setup::network::config
