/*
 * Pins the exact text that carries the blocklist to iptables, without running the tool itself. A
 * restore script is built per address family from a mixed list, the hook search is tried on sample
 * INPUT listings, and the check and insert argument lists are compared word by word. The last test
 * holds the built-in base address to scheme and host.
 */
#include <gtest/gtest.h>

#include <vector>

#include "system/firewall/blocklist/mod.hpp"

using namespace zerun_server::system::firewall;
using namespace zerun_server::system::firewall::blocklist;

namespace {

TEST(RestoreScript, OneFamilyInListOrder)
{
    const std::vector<BlocklistEntry> entries{
        {IpFamily::ipv4, "192.0.2.0/24"},
        {IpFamily::ipv6, "2001:db8::/32"},
        {IpFamily::ipv4, "198.51.100.7"},
        {IpFamily::ipv4, "192.0.2.0/24"}, // duplicates stay
    };
    // The IPv6 entry drops out and the others keep their order, so four entries give three DROP
    // rules here. RETURN must come last, since no rule behind it would be reached.
    EXPECT_EQ(build_blocklist_restore_script(entries, IpFamily::ipv4),
              "*filter\n"
              ":BLOCKLIST - [0:0]\n"
              "-F BLOCKLIST\n"
              "-A BLOCKLIST -s 192.0.2.0/24 -j DROP\n"
              "-A BLOCKLIST -s 198.51.100.7 -j DROP\n"
              "-A BLOCKLIST -s 192.0.2.0/24 -j DROP\n"
              "-A BLOCKLIST -j RETURN\n"
              "COMMIT\n");
    EXPECT_EQ(build_blocklist_restore_script(entries, IpFamily::ipv6),
              "*filter\n:BLOCKLIST - [0:0]\n-F BLOCKLIST\n-A BLOCKLIST -s 2001:db8::/32 -j DROP\n"
              "-A BLOCKLIST -j RETURN\nCOMMIT\n");
    // No entries still give a full script, whose flush empties a chain that was filled earlier.
    EXPECT_EQ(build_blocklist_restore_script({}, IpFamily::ipv6),
              "*filter\n:BLOCKLIST - [0:0]\n-F BLOCKLIST\n-A BLOCKLIST -j RETURN\nCOMMIT\n");
}

TEST(HookListing, ExactLineOnly)
{
    EXPECT_TRUE(listing_has_hook("-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n"
                                 "-A INPUT -m comment --comment Blocklist -j BLOCKLIST\n"));
    EXPECT_TRUE(listing_has_hook("-A INPUT -m comment --comment Blocklist -j BLOCKLIST"));
    EXPECT_FALSE(listing_has_hook("-P INPUT ACCEPT\n"));
    // A hook limited to one source would leave other traffic unfiltered, so the hook's words
    // inside a longer rule do not count.
    EXPECT_FALSE(listing_has_hook("-A INPUT -s 10.0.0.1/32 -m comment --comment Blocklist -j BLOCKLIST\n"));
    EXPECT_FALSE(listing_has_hook("-A INPUT -m comment --comment \"Blocklist old\" -j BLOCKLIST\n"));
    EXPECT_FALSE(listing_has_hook("-A INPUT -m comment --comment Blocklist -j BLOCKLIST2\n"));
    EXPECT_EQ(hook_check_args(), (std::vector<std::string>{"-w", "-C", "INPUT", "-m", "comment", "--comment",
                                                           "Blocklist", "-j", "BLOCKLIST"}));
    EXPECT_EQ(hook_insert_args(), (std::vector<std::string>{"-w", "-I", "INPUT", "2", "-m", "comment", "--comment",
                                                            "Blocklist", "-j", "BLOCKLIST"}));
}

// The list addresses are the base followed by "/aggregated_v4.txt": a base that carried a path
// or a trailing slash would fetch from elsewhere than the server publishes.
TEST(BlocklistBaseUrl, IsSchemeAndHostOnly)
{
    std::string_view base = BLOCKLIST_BASE_URL;
    ASSERT_EQ(base.rfind("https://", 0), 0u) << base;
    std::string_view host = base.substr(8);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find_first_of("/?#"), std::string_view::npos) << base;
}

} // namespace
