// The network section's text work: the drop-in, the cleaning of /etc/network/interfaces, the
// static form's checks, the parsers of `ip` output and of resolv.conf, and the dialog flow with
// scripted answers.
#include <gtest/gtest.h>

#include <deque>

#include "support/helpers.hpp"
#include "system/setup/config/scripted_dialogs.hpp"
#include "system/setup/network/config.hpp"
#include "system/setup/network/discovery.hpp"

using namespace zerun_server::system::setup::network;
using namespace zerun_server::system::setup::network::config;
using zerun_server::system::setup::ui::NetworkSettings;
using zerun_test::error_chain_text;
using zerun_test::error_of;

namespace {

// Leaves address, gateway and dns as a default IpSettings has them. That suits modes that need no
// values, and it also builds the incomplete static_address row in the stanza test.
IpSettings mode_only(IpMode m)
{
    IpSettings s;
    s.mode = m;
    return s;
}

IpSettings static_settings(std::string address, std::string gateway, std::vector<std::string> dns)
{
    IpSettings s;
    s.mode = IpMode::static_address;
    s.address = std::move(address);
    s.gateway = std::move(gateway);
    s.dns = std::move(dns);
    return s;
}

} // namespace

TEST(NetworkStanza, RendersEachModeInOrder)
{
    // The hotplug flag decides only the first line: "allow-hotplug eth0" when true, "auto eth0"
    // when false. IPv4 always comes before IPv6 in the expected text.
    struct Case {
        IpSettings v4, v6;
        bool hotplug;
        std::string expected;
    };
    // Rows pin how each mode is spelled per family: disabled becomes "manual" in both, while
    // automatic is "auto" for inet6. An empty dns list writes no dns-nameservers line at all, as
    // the row with 2001:db8::10/64 shows. In the last row only the IPv4 stanza is missing; the
    // opening line and the IPv6 stanza are still written.
    const std::vector<Case> cases = {
        {static_settings("192.0.2.10/24", "192.0.2.1", {"9.9.9.9", "149.112.112.112"}), mode_only(IpMode::automatic),
         true,
         "allow-hotplug eth0\niface eth0 inet static\n\taddress 192.0.2.10/24\n\tgateway 192.0.2.1\n"
         "\tdns-nameservers 9.9.9.9 149.112.112.112\niface eth0 inet6 auto\n"},
        {mode_only(IpMode::dhcp), mode_only(IpMode::dhcp), false, "auto eth0\niface eth0 inet dhcp\niface eth0 inet6 dhcp\n"},
        {mode_only(IpMode::disabled), mode_only(IpMode::disabled), false,
         "auto eth0\niface eth0 inet manual\niface eth0 inet6 manual\n"},
        // Auto is no IPv4 mode: written as manual.
        {mode_only(IpMode::automatic), static_settings("2001:db8::10/64", "2001:db8::1", {}), true,
         "allow-hotplug eth0\niface eth0 inet manual\niface eth0 inet6 static\n\taddress 2001:db8::10/64\n"
         "\tgateway 2001:db8::1\n"},
        // A Static choice without its values writes no stanza.
        {mode_only(IpMode::static_address), mode_only(IpMode::automatic), false, "auto eth0\niface eth0 inet6 auto\n"},
    };
    // The whole text is compared, so a changed order, a space in place of a tab or an extra line
    // feed fails the row.
    for (const Case& c : cases)
        EXPECT_EQ(render_interface_stanza("eth0", c.v4, c.v6, c.hotplug), c.expected);
}

TEST(NetworkStanza, StripsTheInterfaceOnly)
{
    // The name is printed on failure, because the inputs span several lines and are hard to tell
    // apart in a message.
    struct Case {
        std::string name, input, expected;
    };
    // Whether a blank or comment line goes depends on what follows it. Between "address" and
    // "gateway" it is inside the stanza and goes; before the next "iface" or "auto" it stays,
    // which is why two expected texts begin with a line feed. In the row that ends with "  # c",
    // no further keyword follows and the indented comment goes with the stanza.
    const std::vector<Case> cases = {
        {"auto line keeps the loopback, the comment follows after one space",
         "auto lo eth0   # both  \niface lo inet loopback\n", "auto lo # both\niface lo inet loopback\n"},
        {"a line naming only the interface goes with its comment", "auto eth0 # uplink\nallow-hotplug eth0\nauto lo\n",
         "auto lo\n"},
        {"indented keyword keeps its indent", "  allow-hotplug eth1 eth0\n", "  allow-hotplug eth1\n"},
        {"a stanza goes with its options, up to the next stanza",
         "iface eth0 inet static\n\taddress 192.0.2.10/24\n    gateway 192.0.2.1\niface lo inet loopback\n",
         "iface lo inet loopback\n"},
        {"blank and comment lines inside a stanza do not end it",
         "iface eth0 inet static\n\taddress 192.0.2.10/24\n\n# the gateway\n\tgateway 192.0.2.1\n\niface lo inet loopback\n"
         "\tpre-up true\n",
         "\niface lo inet loopback\n\tpre-up true\n"},
        {"blank and comment lines after a stanza stay",
         "iface eth0 inet dhcp\n\n# loopback\nauto lo\n", "\n# loopback\nauto lo\n"},
        {"every family and method goes", "iface eth0 inet dhcp\niface eth0 inet6 auto\n\tprivext 2\nsource x\n",
         "source x\n"},
        {"other interfaces with the name as prefix stay", "auto eth0.5\niface eth01 inet dhcp\n",
         "auto eth0.5\niface eth01 inet dhcp\n"},
        {"carriage returns go, a missing final line feed stays missing", "auto lo\r\niface lo inet loopback\r\n# end",
         "auto lo\niface lo inet loopback\n# end"},
        {"a stanza at the end of the file", "auto lo\niface eth0 inet dhcp\n  # c\n", "auto lo\n"},
        {"a file without the interface is unchanged", "auto lo\niface lo inet loopback\n",
         "auto lo\niface lo inet loopback\n"},
    };
    // The name to strip is eth0 in every row, so eth1, eth0.5 and eth01 have to survive as whole
    // words of their own.
    for (const Case& c : cases)
        EXPECT_EQ(strip_interface_stanzas(c.input, "eth0"), c.expected) << c.name;
}

TEST(NetworkStanza, SourceLinesThatReadTheDropIn)
{
    // The interface matters as well as the text, because the drop-in is a file named after it: the
    // same line can read the drop-in of eth0 and pass over that of eth0.100.
    struct Case {
        std::string text;
        std::string interface;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"source /etc/network/interfaces.d/*\n", "eth0", true},
        {"source interfaces.d/*\n", "eth0", true},
        {"source /etc/network/interfaces.d/eth*\n", "eth0", true},
        {"source-directory /etc/network/interfaces.d/\n", "eth0", true},
        {"source-directory interfaces.d\n", "eth0", true},
        // source-directory reads only names of letters, digits, "_" and "-".
        {"source-directory /etc/network/interfaces.d\n", "eth0.100", false},
        {"source /etc/network/interfaces.d/*.cfg\n", "eth0", false},
        {"# source /etc/network/interfaces.d/*\n", "eth0", false},
        {"source /etc/network/other/*\nauto lo\n", "eth0", false},
        {"", "eth0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sources_drop_in(c.text, c.interface), c.reads) << c.text << c.interface;
    // The name counts anywhere in an "auto" list and in an "iface" line, but not inside a comment.
    EXPECT_TRUE(mentions_interface("auto lo eth0\n", "eth0"));
    EXPECT_TRUE(mentions_interface("iface eth0 inet dhcp\n", "eth0"));
    EXPECT_FALSE(mentions_interface("# iface eth0 inet dhcp\nauto lo\n", "eth0"));
}

TEST(NetworkStaticForm, ValidatesAndNormalises)
{
    // Accepted and rejected forms share one table, because either result is turned into a single
    // string.
    struct Case {
        IpFamily family;
        NetworkSettings form;
        std::string outcome; // the settings "address|gateway|dns,dns" or the error chain
    };
    const std::string v4dns(DEFAULT_IPV4_DNS);
    // The rows also fix the order of the checks. An IPv6 address with /64 in the IPv4 form reports
    // the family, not a prefix above 32. 33 parses as a number and then fails the range check,
    // while 256 already fails in parsing. "+024" is normalised to 24, and an address without a
    // prefix is accepted and stays without one. A link-local IPv6 gateway is accepted for a global
    // address.
    const std::vector<Case> cases = {
        {IpFamily::ipv4, {" 192.0.2.10/24 ", " 192.0.2.1\t", v4dns}, "192.0.2.10/24|192.0.2.1|9.9.9.9,149.112.112.112"},
        {IpFamily::ipv4, {"192.0.2.10/+024", "192.0.2.1", ""}, "192.0.2.10/24|192.0.2.1|"},
        {IpFamily::ipv4, {"192.0.2.10/32", "192.0.2.1", " , ,"}, "192.0.2.10/32|192.0.2.1|"},
        {IpFamily::ipv4, {"192.0.2.10/0", "192.0.2.1", "1.1.1.1,, 8.8.8.8 "}, "192.0.2.10/0|192.0.2.1|1.1.1.1,8.8.8.8"},
        {IpFamily::ipv4, {"192.0.2.10", "192.0.2.1", ""}, "192.0.2.10|192.0.2.1|"},
        {IpFamily::ipv6, {"2001:db8::10/128", "fe80::1", "2620:fe::fe"}, "2001:db8::10/128|fe80::1|2620:fe::fe"},
        {IpFamily::ipv4, {"192.0.2.10/33", "192.0.2.1", ""}, "IPv4 address prefix must be between 0 and 32"},
        {IpFamily::ipv6, {"2001:db8::10/129", "2001:db8::1", ""}, "IPv6 address prefix must be between 0 and 128"},
        {IpFamily::ipv4, {"2001:db8::10/64", "192.0.2.1", ""}, "address does not match IPv4"},
        {IpFamily::ipv4, {"192.0.2.300/24", "192.0.2.1", ""},
         "Invalid IPv4 address / Address is not a valid IP / invalid IP address syntax"},
        {IpFamily::ipv4, {"192.0.02.1", "192.0.2.1", ""},
         "Invalid IPv4 address / Address is not a valid IP / invalid IP address syntax"},
        {IpFamily::ipv6, {"fe80::1%eth0", "fe80::2", ""},
         "Invalid IPv6 address / Address is not a valid IP / invalid IP address syntax"},
        {IpFamily::ipv4, {"192.0.2.10/", "192.0.2.1", ""},
         "Invalid IPv4 address / Address prefix is not a number / cannot parse integer from empty string"},
        {IpFamily::ipv4, {"192.0.2.10/2x", "192.0.2.1", ""},
         "Invalid IPv4 address / Address prefix is not a number / invalid digit found in string"},
        {IpFamily::ipv4, {"192.0.2.10/256", "192.0.2.1", ""},
         "Invalid IPv4 address / Address prefix is not a number / number too large to fit in target type"},
        {IpFamily::ipv4, {"192.0.2.10/24", "", ""}, "Invalid IPv4 gateway / invalid IP address syntax"},
        {IpFamily::ipv4, {"192.0.2.10/24", "2001:db8::1", ""}, "gateway does not match IPv4"},
        {IpFamily::ipv6, {"2001:db8::10/64", "2001:db8::1", "2620:fe::fe,9.9.9.9"}, "DNS entry does not match IPv6"},
        {IpFamily::ipv4, {"192.0.2.10/24", "192.0.2.1", "9.9.9.9,dns.quad9"},
         "Invalid IPv4 DNS entry / invalid IP address syntax"},
    };
    for (const Case& c : cases) {
        std::string got;
        // Both branches fill got, so the one comparison after them covers success and failure. If
        // a form expected to fail is accepted, its settings show up in the message.
        try {
            IpSettings s = validate_static_settings(c.family, c.form);
            EXPECT_EQ(s.mode, IpMode::static_address);
            // Joined again with commas, so blanks and empty entries left over from the input would
            // show. An empty list leaves the result ending in "|".
            std::string dns;
            for (const auto& d : s.dns)
                dns += (dns.empty() ? "" : ",") + d;
            // A "-" marks a value that is not set, which keeps it apart from an empty string.
            got = s.address.value_or("-") + "|" + s.gateway.value_or("-") + "|" + dns;
        } catch (const zerun_server::Error& e) {
            // The message and its causes are joined by " / ", so the rows check the context added
            // at each level and not just the outermost message.
            got = error_chain_text(e);
        }
        EXPECT_EQ(got, c.outcome) << c.form.address << " " << c.form.gateway << " " << c.form.dns;
    }
}

TEST(NetworkResolver, KeepsNameserverLinesOnly)
{
    // Lines are trimmed at both ends and lose their carriage return, but the tab between keyword
    // and address is kept. "nameservers" is a different word, so its line is dropped.
    EXPECT_EQ(parse_resolver_nameservers("# generated\nsearch example.org\n  nameserver 192.0.2.53  \n"
                                         "options edns0\nnameserver\t2001:db8::53\r\nnameservers 1.1.1.1\n"),
              "nameserver 192.0.2.53\nnameserver\t2001:db8::53\n");
    // Without a nameserver line the result is nullopt, not an empty string, so a caller can tell
    // that there is nothing to use.
    EXPECT_EQ(parse_resolver_nameservers("search example.org\noptions edns0\n"), std::nullopt);
    EXPECT_EQ(parse_resolver_nameservers(""), std::nullopt);
    // Entries are trimmed and the empty ones dropped: of the five pieces of this text only "a" and
    // "b" remain.
    EXPECT_EQ(split_dns_entries(" a , ,b,, "), (std::vector<std::string>{"a", "b"}));
}

TEST(NetworkDiscovery, ReadsIpOutput)
{
    // The value is the word after "dev" or "via"; the rest of the line and the "cache" line below
    // do not disturb it.
    EXPECT_EQ(discovery::route_device("1.0.0.0 via 192.0.2.1 dev eth9 src 192.0.2.10 uid 0 \n    cache \n"), "eth9");
    EXPECT_EQ(discovery::route_gateway("1.0.0.0 via 192.0.2.1 dev eth9 src 192.0.2.10 uid 0\n"), "192.0.2.1");
    // Here "dev" is the last word and has no value, which has to give nullopt and not read past
    // the end. The line ending in "via" checks the same for the gateway.
    EXPECT_EQ(discovery::route_device("local ::1 from :: dev\n"), std::nullopt);
    EXPECT_EQ(discovery::route_device("unreachable 1.0.0.0\n"), std::nullopt);
    EXPECT_EQ(discovery::route_gateway("1.0.0.0 dev eth9 via"), std::nullopt);
    // The link-local address is listed first on purpose: the reader has to pass over it and take
    // the one with global scope.
    const std::string v6 = "2: eth9: <BROADCAST,MULTICAST,UP> mtu 1500\n"
                           "    inet6 fe80::1/64 scope link \n       valid_lft forever\n"
                           "    inet6 2001:db8::10/64 scope global \n";
    EXPECT_EQ(discovery::first_address(v6, IpFamily::ipv6), "2001:db8::10/64");
    // An "inet6" line must not be taken for an "inet" line, although it starts with the same
    // letters.
    EXPECT_EQ(discovery::first_address(v6, IpFamily::ipv4), std::nullopt);
    // With two global addresses the first one listed wins.
    EXPECT_EQ(discovery::first_address("    inet 192.0.2.10/24 brd 192.0.2.255 scope global eth9\n"
                                       "    inet 198.51.100.1/24 scope global eth9\n",
                                       IpFamily::ipv4),
              "192.0.2.10/24");
}

namespace {

// Scripted network dialogs that record what they were asked.
struct ScriptedNetworkDialogs {
    // Answers are used from the front, one per call. A test has to queue at least as many as the
    // flow asks for, since front() on an empty deque is undefined behaviour. An empty optional
    // stands for Esc.
    std::deque<std::optional<std::size_t>> selections;
    std::deque<NetworkSettings> forms;
    std::deque<bool> confirmations;
    // One entry per dialog in the order of the calls, with the kind first, so tests can check the
    // sequence as well as the texts.
    std::vector<std::string> asked;

    // The callbacks hold a pointer to this object, so it has to outlive the returned dialogs.
    // Calling this again continues with the same queues and the same record, which lets one script
    // serve several prompts.
    NetworkDialogs dialogs()
    {
        NetworkDialogs d;
        d.select_dialog = [this](const std::string& title, const std::vector<std::string>& items) {
            std::string joined;
            for (const auto& i : items)
                joined += (joined.empty() ? "" : ",") + i;
            asked.push_back("select|" + title + "|" + joined);
            // Copied before the pop, because front() returns a reference to the element that
            // pop_front() destroys.
            auto v = selections.front();
            selections.pop_front();
            return v;
        };
        d.network_settings_dialog = [this](const std::string& family, const std::optional<std::string>& address,
                                           const std::optional<std::string>& gateway,
                                           const std::optional<std::string>& dns) {
            // "@none" shows that no value was passed, as opposed to an empty one.
            asked.push_back("form|" + family + "|" + address.value_or("@none") + "|" + gateway.value_or("@none") + "|" +
                            dns.value_or("@none"));
            auto v = forms.front();
            forms.pop_front();
            return v;
        };
        d.confirm_dialog = [this](const std::string& q, bool def) {
            // The default is only recorded; the answer comes from the queue.
            asked.push_back("confirm|" + q + "|" + (def ? "yes" : "no"));
            auto v = confirmations.front();
            confirmations.pop_front();
            return v;
        };
        return d;
    }
};

} // namespace

TEST(NetworkPrompt, ModeListsFormAndEsc)
{
    {
        ScriptedNetworkDialogs s;
        // One Esc for each prompt. Esc takes the first mode of the family's list: DHCP for IPv4,
        // SLAAC for IPv6, which is the automatic mode.
        s.selections = {std::nullopt, std::nullopt};
        EXPECT_EQ(prompt_network_settings(IpFamily::ipv4, {}, s.dialogs()).mode, IpMode::dhcp);
        EXPECT_EQ(prompt_network_settings(IpFamily::ipv6, {}, s.dialogs()).mode, IpMode::automatic);
        EXPECT_EQ(s.asked, (std::vector<std::string>{"select|Select IPv4 configuration mode|DHCP,Static,Disabled",
                                                     "select|Select IPv6 configuration mode|SLAAC,DHCPv6,Static,Disabled"}));
    }
    {
        ScriptedNetworkDialogs s;
        // Static is at index 1 in the IPv4 list but at index 2 in the IPv6 list, where DHCPv6
        // comes before it.
        s.selections = {1, 2};
        s.forms = {{"192.0.2.10/24", "192.0.2.1", "9.9.9.9"}, {"2001:db8::10/64", "2001:db8::1", ""}};
        // An address without a gateway: the form has to be offered the one and be told that the
        // other is missing.
        DiscoveredAddress found{"192.0.2.10/24", std::nullopt};
        EXPECT_EQ(prompt_network_settings(IpFamily::ipv4, found, s.dialogs()),
                  static_settings("192.0.2.10/24", "192.0.2.1", {"9.9.9.9"}));
        EXPECT_EQ(prompt_network_settings(IpFamily::ipv6, {}, s.dialogs()).mode, IpMode::static_address);
        // Each prompt records a selection and then a form, so the forms are at indices 1 and 3.
        // The DNS field starts with the family's default servers even when nothing was discovered.
        EXPECT_EQ(s.asked[1], "form|IPv4|192.0.2.10/24|@none|9.9.9.9,149.112.112.112");
        EXPECT_EQ(s.asked[3], "form|IPv6|@none|@none|2620:fe::fe,2620:fe::9");
    }
    {
        ScriptedNetworkDialogs s;
        // The IPv6 list has four modes, so 3 is the last valid index, Disabled, and 4 is just past
        // the end.
        s.selections = {3, 4};
        EXPECT_EQ(prompt_network_settings(IpFamily::ipv6, {}, s.dialogs()).mode, IpMode::disabled);
        EXPECT_EQ(error_of([&] { prompt_network_settings(IpFamily::ipv6, {}, s.dialogs()); }).message(),
                  "Invalid IPv6 mode selection");
        // IPv4 has only three modes, so the index that means Disabled for IPv6 is already out of
        // range here.
        EXPECT_EQ(error_of([] { mode_at(IpFamily::ipv4, 3); }).message(), "Invalid IPv4 mode selection");
    }
}
