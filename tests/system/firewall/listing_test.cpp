/*
 * Checks how the text of an iptables listing is divided into configuration, blocklist and GeoIP
 * lines, and how many of the lines are real rules. A chain header decides where it and the lines
 * after it go, until the next header appears. The section lists then feed the rule counter, which
 * skips headers, titles, blank lines and RETURN. Both steps work on plain strings, so no firewall
 * tool is run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/firewall/listing.hpp"

namespace listing = zerun_server::system::firewall::listing;
using Lines = std::vector<std::string>;

namespace {

// What `iptables -w -n -L` prints on a host with both managed chains (nf_tables backend).
const char* FULL_LISTING = "Chain INPUT (policy DROP)\n"
                           "target     prot opt source               destination         \n"
                           "GEOIP      0    --  0.0.0.0/0            0.0.0.0/0            /* GeoIP */\n"
                           "BLOCKLIST  0    --  0.0.0.0/0            0.0.0.0/0            /* Blocklist */\n"
                           "\n"
                           "Chain FORWARD (policy DROP)\n"
                           "target     prot opt source               destination         \n"
                           "\n"
                           "Chain BLOCKLIST (1 references)\n"
                           "target     prot opt source               destination         \n"
                           "DROP       0    --  192.0.2.1            0.0.0.0/0           \n"
                           "DROP       0    --  198.51.100.0/24      0.0.0.0/0           \n"
                           "DROP       0    --  203.0.113.7          0.0.0.0/0           \n"
                           "RETURN     0    --  0.0.0.0/0            0.0.0.0/0           \n"
                           "\n"
                           "Chain GEOIP (1 references)\n"
                           "target     prot opt source               destination         \n"
                           "RETURN     0    --  0.0.0.0/0            0.0.0.0/0           \n"
                           "\n"
                           "Chain f2b-sshd (0 references)\n"
                           "target     prot opt source               destination         \n"
                           "RETURN     0    --  0.0.0.0/0            0.0.0.0/0           \n";

} // namespace

// The foreign chain f2b-sshd comes after the managed ones, so the split has to return to the
// configuration section once GEOIP ends.
TEST(SplitListing, ManagedChainsAreSeparatedAndTrailingBlanksDropped)
{
    auto s = listing::split_listing_sections(FULL_LISTING);
    EXPECT_EQ(s.configuration,
              (Lines{"Chain INPUT (policy DROP)",
                     "target     prot opt source               destination         ",
                     "GEOIP      0    --  0.0.0.0/0            0.0.0.0/0            /* GeoIP */",
                     "BLOCKLIST  0    --  0.0.0.0/0            0.0.0.0/0            /* Blocklist */", "",
                     "Chain FORWARD (policy DROP)", "target     prot opt source               destination         ",
                     // The blank line after FORWARD separates it from the next configuration chain.
                     "", "Chain f2b-sshd (0 references)",
                     "target     prot opt source               destination         ",
                     "RETURN     0    --  0.0.0.0/0            0.0.0.0/0           "}));
    // Six lines are the header, the titles, three drops and RETURN. The blank line that followed
    // in the listing is gone.
    ASSERT_EQ(s.blocklist.size(), 6u);
    EXPECT_EQ(s.blocklist.front(), "Chain BLOCKLIST (1 references)");
    EXPECT_EQ(s.blocklist.back(), "RETURN     0    --  0.0.0.0/0            0.0.0.0/0           ");
    ASSERT_EQ(s.geoip.size(), 3u);
    EXPECT_EQ(s.geoip.front(), "Chain GEOIP (1 references)");
    EXPECT_EQ(listing::count_rule_lines(s.blocklist), 3u);
    // GEOIP holds nothing but its RETURN, so a chain that is present can still have a count of 0.
    EXPECT_EQ(listing::count_rule_lines(s.geoip), 0u);
}

TEST(SplitListing, HostWithoutManagedChains)
{
    auto s = listing::split_listing_sections("Chain INPUT (policy ACCEPT)\ntarget     prot opt source   destination\n\n"
                                             "Chain FORWARD (policy ACCEPT)\ntarget     prot opt source   destination\n\n"
                                             "Chain OUTPUT (policy ACCEPT)\ntarget     prot opt source   destination\n");
    // Blank lines between chains are kept in place, and just those at the end of a section are
    // dropped.
    EXPECT_EQ(s.configuration, (Lines{"Chain INPUT (policy ACCEPT)", "target     prot opt source   destination", "",
                                      "Chain FORWARD (policy ACCEPT)", "target     prot opt source   destination", "",
                                      "Chain OUTPUT (policy ACCEPT)", "target     prot opt source   destination"}));
    EXPECT_TRUE(s.blocklist.empty());
    EXPECT_TRUE(s.geoip.empty());
    // Empty text gives three empty lists rather than a list with one empty line.
    EXPECT_EQ(listing::split_listing_sections(""), listing::ListingSections{});
}

TEST(SplitListing, HeadersLineEndsAndLookalikes)
{
    struct Case {
        const char* name;
        const char* text;
        // The expected lists are written in the order configuration, blocklist, geoip.
        listing::ListingSections want;
    };
    // Headers are recognised after leading Unicode white space, here a tab and an em space, but
    // the line is stored with that white space. The chain name must match as a whole, so
    // BLOCKLIST2 and GEOIPX stay in the configuration. A section made up of a header and white
    // space lines shrinks to the header. The literals are split before "Chain" because C is a hex
    // digit and would otherwise become part of the \x83 escape.
    const Case cases[] = {
        {"CRLF line ends split like LF",
         "Chain INPUT (policy DROP)\r\ntarget x\r\n\r\nChain BLOCKLIST (1 references)\r\nDROP a\r\n\r\n",
         {{"Chain INPUT (policy DROP)", "target x"}, {"Chain BLOCKLIST (1 references)", "DROP a"}, {}}},
        {"a name that only begins with BLOCKLIST is configuration",
         "Chain BLOCKLIST2 (0 references)\nDROP a\n\nChain GEOIPX (0 references)\nDROP b\n",
         {{"Chain BLOCKLIST2 (0 references)", "DROP a", "", "Chain GEOIPX (0 references)", "DROP b"}, {}, {}}},
        {"indented headers are recognised and kept as printed",
         "  Chain GEOIP (1 references)\nDROP a\n\t\xE2\x80\x83" "Chain INPUT (policy DROP)\nx",
         {{"\t\xE2\x80\x83" "Chain INPUT (policy DROP)", "x"}, {}, {"  Chain GEOIP (1 references)", "DROP a"}}},
        {"lines before any header belong to configuration; white space only lines are blank",
         "stray\n \t\nChain GEOIP (1 references)\n  \n\xC2\xA0\n",
         {{"stray"}, {}, {"Chain GEOIP (1 references)"}}},
        {"a last line without a line feed counts", "Chain BLOCKLIST (1 references)\nDROP a",
         {{}, {"Chain BLOCKLIST (1 references)", "DROP a"}, {}}},
        {"a carriage return not followed by a line feed stays in the line",
         "Chain BLOCKLIST (1 references)\r\nDROP\ra\r\nDROP b\r",
         {{}, {"Chain BLOCKLIST (1 references)", "DROP\ra", "DROP b\r"}, {}}},
    };
    // Compares all three lists at once, so a line that lands in the wrong section fails the case
    // on both sides.
    for (const auto& c : cases)
        EXPECT_EQ(listing::split_listing_sections(c.text), c.want) << c.name;
}

// The kind of a line is decided by its first word once the white space around the line is ignored.
TEST(CountRuleLines, OnlyRuleLinesCount)
{
    struct Case {
        Lines lines;
        std::uint64_t want;
    };
    // Words must match in full: "RETURN2", "Chainless" and "targets" count as rules. A RETURN
    // inside a comment does not matter, because that line starts with DROP. In the Unicode case
    // the first three lines are a header, a title line and a RETURN ended by a no-break space,
    // which leaves the DROP line and a count of 1.
    const Case cases[] = {
        {{}, 0},
        {{"Chain BLOCKLIST (1 references)", "target     prot opt source", "", "   ",
          "RETURN     0    --  0.0.0.0/0   0.0.0.0/0", "  RETURN"},
         0},
        {{"RETURN2    0    --  0.0.0.0/0", "DROP  0 -- 0.0.0.0/0 /* RETURN */", "ACCEPT all"}, 3},
        // Leading and trailing Unicode white space is ignored before the tests.
        {{"\xE2\x80\x83" "Chain X", "\xC2\xA0target a", "RETURN\xC2\xA0x", "DROP\xE3\x80\x80"}, 1},
        {{"Chainless", "targets"}, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listing::count_rule_lines(c.lines), c.want) << ::testing::PrintToString(c.lines);
}
