#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/firewall.hpp"

namespace cfw = zerun_server::cli::firewall;
using zerun_server::system::firewall::IpFamily;
using zerun_server::system::firewall::listing::ListingSections;

namespace {

std::vector<std::string> chain(const std::string& name, int drops, bool with_return)
{
    std::vector<std::string> l{"Chain " + name + " (1 references)", "target     prot opt source   destination"};
    for (int i = 0; i < drops; ++i)
        l.push_back("DROP       0    --  192.0.2." + std::to_string(i) + "   0.0.0.0/0");
    if (with_return)
        l.push_back("RETURN     0    --  0.0.0.0/0   0.0.0.0/0");
    return l;
}

template <class Print>
std::string printed(Print print, const ListingSections& s, IpFamily family)
{
    cfw::LineWriter out;
    print(s, family, out);
    return out.text();
}

} // namespace

TEST(FirewallShow, ConfigurationThenOneSummaryPerChain)
{
    ListingSections s;
    s.configuration = {"Chain INPUT (policy DROP)", "target     prot opt source   destination", "",
                       "  Chain FORWARD (policy DROP)"};
    s.blocklist = chain("BLOCKLIST", 1234, true);
    s.geoip = chain("GEOIP", 0, true);
    EXPECT_EQ(printed(cfw::print_show, s, IpFamily::ipv4),
              "IPv4 configuration:\n"
              "Chain INPUT (policy DROP)\n"
              "target     prot opt source   destination\n"
              "\n"
              "  Chain FORWARD (policy DROP)\n"
              "\n"
              "IPv4 BLOCKLIST chain contains 1234 entries. View them via `zerun-server firewall blocklist --ipv4`.\n"
              "\n"
              "IPv4 GEOIP chain is empty.\n");

    s.configuration.clear();
    s.blocklist.clear(); // no chain at all
    s.geoip = chain("GEOIP", 1, true);
    EXPECT_EQ(printed(cfw::print_show, s, IpFamily::ipv6),
              "IPv6 configuration:\n"
              "(no entries)\n"
              "\n"
              "IPv6 BLOCKLIST chain is empty.\n"
              "\n"
              "IPv6 GEOIP chain contains 1 entry. View them via `zerun-server firewall geoip --ipv6`.\n");
}

TEST(FirewallChainListing, RulesOrNoEntries)
{
    ListingSections s;
    s.blocklist = chain("BLOCKLIST", 2, true);
    s.geoip = chain("GEOIP", 0, true); // headers and RETURN only
    std::string want = "IPv6 BLOCKLIST chain:\n";
    for (const auto& l : s.blocklist)
        want += l + "\n";
    EXPECT_EQ(printed(cfw::print_blocklist, s, IpFamily::ipv6), want);
    EXPECT_EQ(printed(cfw::print_geoip, s, IpFamily::ipv4), "IPv4 GEOIP chain:\n(no entries)\n");
    EXPECT_EQ(printed(cfw::print_blocklist, ListingSections{}, IpFamily::ipv4), "IPv4 BLOCKLIST chain:\n(no entries)\n");
}

TEST(FirewallFamily, Ipv6OnlyWhenAsked)
{
    EXPECT_EQ(cfw::family_from_flags(false), IpFamily::ipv4);
    EXPECT_EQ(cfw::family_from_flags(true), IpFamily::ipv6);
    EXPECT_EQ(cfw::family_option(IpFamily::ipv6), "--ipv6");
}
