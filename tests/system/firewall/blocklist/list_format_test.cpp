/*
 * Checks how one blocklist line becomes an entry and how IPv6 addresses are written, without any
 * network. A table of good lines gives the family and normalised text that parse_blocklist_entry
 * must return, and a table of bad lines gives the whole error chain it must throw. A line with an
 * embedded NUL has a test of its own. Last, format_ipv6 is run over the 256 patterns of zero and
 * non-zero groups and its text read back with inet_pton.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "error.hpp"
#include "system/firewall/blocklist/download.hpp"

using namespace zerun_server;
using namespace zerun_server::system::firewall;
using namespace zerun_server::system::firewall::blocklist::download;

namespace {

struct Good {
    // A C string ends at its first NUL, so a line that contains one cannot stand in this table.
    const char* line;
    IpFamily family;
    // The expected cidr. A prefix is written as a plain decimal number, so "/+8" and "/0008" both
    // give "/8", and an address without a prefix gets none added.
    const char* text;
};

// Lines that hold an entry, with the entry's family and normalised text.
const Good GOOD[] = {
    {"192.0.2.1", IpFamily::ipv4, "192.0.2.1"},
    {"0.0.0.0", IpFamily::ipv4, "0.0.0.0"},
    {"255.255.255.255/32", IpFamily::ipv4, "255.255.255.255/32"},
    {"10.0.0.0/8 # office", IpFamily::ipv4, "10.0.0.0/8"},
    {"10.0.0.0/+8", IpFamily::ipv4, "10.0.0.0/8"},
    {"10.0.0.0/08", IpFamily::ipv4, "10.0.0.0/8"},
    {"10.0.0.0/0008", IpFamily::ipv4, "10.0.0.0/8"},
    {"10.1.2.3/8", IpFamily::ipv4, "10.1.2.3/8"}, // host bits stay
    {"  \t198.51.100.7\r", IpFamily::ipv4, "198.51.100.7"},
    {"\u00a0\u3000203.0.113.9\u2028", IpFamily::ipv4, "203.0.113.9"}, // Unicode white space
    {"2001:DB8:0:0:0:0:0:1/64", IpFamily::ipv6, "2001:db8::1/64"},
    {"2001:db8:0:0:1:0:0:1", IpFamily::ipv6, "2001:db8::1:0:0:1"}, // first of two equal runs
    {"2001:db8:0:1:0:0:0:1", IpFamily::ipv6, "2001:db8:0:1::1"},   // the longer run wins
    {"2001:0db8:0000:0001:0000:0000:0000:0000", IpFamily::ipv6, "2001:db8:0:1::"},
    {"1:2:3:4:5:6:7:0", IpFamily::ipv6, "1:2:3:4:5:6:7:0"},   // one zero group is not compressed
    {"1:0:3:4:5:6:7:8", IpFamily::ipv6, "1:0:3:4:5:6:7:8"},
    {"1:2:3:4:5:6:7::", IpFamily::ipv6, "1:2:3:4:5:6:7:0"},
    {"::", IpFamily::ipv6, "::"},
    {"::1", IpFamily::ipv6, "::1"},
    {"::1:2", IpFamily::ipv6, "::1:2"},           // not the IPv4-compatible dotted form
    {"::1.2.3.4", IpFamily::ipv6, "::102:304"},
    {"::ffff:192.0.2.1", IpFamily::ipv6, "::ffff:192.0.2.1"}, // IPv4-mapped is IPv6
    {"::FFFF:c000:0201/120", IpFamily::ipv6, "::ffff:192.0.2.1/120"},
    {"::ffff:0:1.2.3.4", IpFamily::ipv6, "::ffff:0:102:304"}, // translated, not mapped
    {"::ffff", IpFamily::ipv6, "::ffff"},
    {"fe80::/10", IpFamily::ipv6, "fe80::/10"},
    {"2001:db8::/128", IpFamily::ipv6, "2001:db8::/128"},
    {"1::", IpFamily::ipv6, "1::"},
    {"0:0:1:0:0:0:1:0", IpFamily::ipv6, "0:0:1::1:0"},
};

TEST(ParseBlocklistEntry, NormalisesEntries)
{
    for (const auto& c : GOOD) {
        SCOPED_TRACE(c.line);
        auto entry = parse_blocklist_entry(c.line, 1);
        // Fatal, because the lines below dereference the entry. It ends the test at the first
        // rejected line, and the trace above names that line.
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->family, c.family);
        EXPECT_EQ(entry->cidr, c.text);
    }
}

TEST(ParseBlocklistEntry, BlankAndCommentLinesHoldNothing)
{
    // The last line holds an address that would be refused on its own. It passes because the
    // comment is cut off before the address is parsed.
    for (const char* line : {"", "   ", "\t\r", "# comment", "   # indented comment", "#10.0.0.1",
                             "\u2003\u2003", "# bad entry 010.0.0.1 inside a comment"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_blocklist_entry(line, 1).has_value());
    }
}

// A line that must be refused, with the full error it must give.
struct Bad {
    const char* line;
    // From the outermost message down to the root cause. The chains are compared whole, so an
    // additional or missing cause fails too.
    std::vector<std::string> chain; // message and causes
};

const Bad BAD[] = {
    {"010.0.0.1", {"Invalid IP on line 7", "Failed to parse IP address 010.0.0.1", "invalid IP address syntax"}},
    {"1.2.3.04", {"Invalid IP on line 7", "Failed to parse IP address 1.2.3.04", "invalid IP address syntax"}},
    {"1.2.3", {"Invalid IP on line 7", "Failed to parse IP address 1.2.3", "invalid IP address syntax"}},
    {"256.1.1.1", {"Invalid IP on line 7", "Failed to parse IP address 256.1.1.1", "invalid IP address syntax"}},
    {"0x1.2.3.4", {"Invalid IP on line 7", "Failed to parse IP address 0x1.2.3.4", "invalid IP address syntax"}},
    {"fe80::1%eth0", {"Invalid IP on line 7", "Failed to parse IP address fe80::1%eth0", "invalid IP address syntax"}},
    {"[2001:db8::1]", {"Invalid IP on line 7", "Failed to parse IP address [2001:db8::1]", "invalid IP address syntax"}},
    {"192.0.2.1 extra", {"Invalid IP on line 7", "Failed to parse IP address 192.0.2.1 extra", "invalid IP address syntax"}},
    {"2001:db8::00001", {"Invalid IP on line 7", "Failed to parse IP address 2001:db8::00001", "invalid IP address syntax"}},
    {"1:2:3:4:5:6:7:8::", {"Invalid IP on line 7", "Failed to parse IP address 1:2:3:4:5:6:7:8::", "invalid IP address syntax"}},
    {"1::2::3", {"Invalid IP on line 7", "Failed to parse IP address 1::2::3", "invalid IP address syntax"}},
    {"::01.2.3.4", {"Invalid IP on line 7", "Failed to parse IP address ::01.2.3.4", "invalid IP address syntax"}},
    {"\xef\xbb\xbf" "10.0.0.1", {"Invalid IP on line 7", "Failed to parse IP address \xef\xbb\xbf" "10.0.0.1", "invalid IP address syntax"}}, // a BOM is no white space
    {"10.0.0.0/", {"Invalid CIDR on line 7", "Failed to parse prefix in CIDR 10.0.0.0/", "cannot parse integer from empty string"}},
    {"10.0.0.0/+", {"Invalid CIDR on line 7", "Failed to parse prefix in CIDR 10.0.0.0/+", "invalid digit found in string"}},
    {"10.0.0.0/-1", {"Invalid CIDR on line 7", "Failed to parse prefix in CIDR 10.0.0.0/-1", "invalid digit found in string"}},
    {"10.0.0.0/ 8", {"Invalid CIDR on line 7", "Failed to parse prefix in CIDR 10.0.0.0/ 8", "invalid digit found in string"}},
    {"10.0.0.0/8/9", {"Invalid CIDR on line 7", "Failed to parse prefix in CIDR 10.0.0.0/8/9", "invalid digit found in string"}},
    {"10.0.0.0/256", {"Invalid CIDR on line 7", "Failed to parse prefix in CIDR 10.0.0.0/256", "number too large to fit in target type"}},
    {"10.0.0.0/99999999999999999999", {"Invalid CIDR on line 7", "Failed to parse prefix in CIDR 10.0.0.0/99999999999999999999", "number too large to fit in target type"}},
    {"10.0.0.0/33", {"Invalid CIDR on line 7", "Invalid IPv4 CIDR prefix 33"}},
    {"2001:db8::/129", {"Invalid CIDR on line 7", "Invalid IPv6 CIDR prefix 129"}},
    {"10.0.0.0 /8", {"Invalid CIDR on line 7", "Failed to parse IP portion in CIDR 10.0.0.0 /8", "invalid IP address syntax"}},
    {"/8", {"Invalid CIDR on line 7", "Failed to parse IP portion in CIDR /8", "invalid IP address syntax"}},
    {"fe80::1%eth0/64", {"Invalid CIDR on line 7", "Failed to parse IP portion in CIDR fe80::1%eth0/64", "invalid IP address syntax"}},
    // Every address: refused, since it would drop all new connections, SSH included.
    {"0.0.0.0/0", {"Invalid CIDR on line 7", "Invalid IPv4 CIDR prefix 0", "a prefix length of 0 would block every address"}},
    {"192.0.2.1/+000", {"Invalid CIDR on line 7", "Invalid IPv4 CIDR prefix 0", "a prefix length of 0 would block every address"}},
    {"::/0", {"Invalid CIDR on line 7", "Invalid IPv6 CIDR prefix 0", "a prefix length of 0 would block every address"}},
    {"::ffff:0.0.0.0/0", {"Invalid CIDR on line 7", "Invalid IPv6 CIDR prefix 0", "a prefix length of 0 would block every address"}},
};

// Turns the outcome into a list of texts for comparison with an expected chain.
std::vector<std::string> chain_of(std::string_view line, std::uint64_t number)
{
    try {
        auto e = parse_blocklist_entry(line, number);
        // A wrongly accepted line gives a text that matches no expected chain, so the failed
        // comparison shows what was accepted.
        return {"accepted: " + (e ? e->cidr : std::string("nothing"))};
    } catch (const Error& e) {
        return e.chain();
    }
}

TEST(ParseBlocklistEntry, BadLinesNameTheLineAndTheCause)
{
    for (const auto& c : BAD) {
        SCOPED_TRACE(c.line);
        // The number 7 is the one that the expected messages in the table name.
        EXPECT_EQ(chain_of(c.line, 7), c.chain);
    }
}

TEST(ParseBlocklistEntry, EmbeddedNulIsNotAnEndOfText)
{
    // Eight characters of address, the NUL and seven more make 16. Without the explicit length the
    // string would stop at the NUL and hold a valid address.
    std::string line("10.0.0.1\0" "garbage", 16);
    auto chain = chain_of(line, 3);
    // Fatal, since chain[2] is read below.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], "Invalid IP on line 3");
    EXPECT_EQ(chain[2], "invalid IP address syntax");
    // The literal is split because "\01" would be read as one octal escape. Its length is 10 + 1 +
    // 1 = 12.
    EXPECT_EQ(chain_of(std::string("10.0.0.0/8\0" "1", 12), 3)[0], "Invalid CIDR on line 3");
}

// The formatter against every zero-run shape of the eight groups: the output must read back to
// the same address and follow the compression rules.
TEST(FormatIpv6, EveryZeroPatternRoundTrips)
{
    // Bit g set means that group g is not zero. Mask 0 is the address "::", and mask 255 has no
    // zero group at all.
    for (unsigned mask = 0; mask < 256; ++mask) {
        std::array<std::uint8_t, 16> b{};
        for (int g = 0; g < 8; ++g)
            if (mask & (1u << g)) {
                // Group g becomes 0x0a01 + g with the high byte first. The groups differ from each
                // other, so a swapped or lost group would show in the comparison.
                b[2 * g] = 0x0a;
                b[2 * g + 1] = static_cast<std::uint8_t>(g + 1);
            }
        std::string text = format_ipv6(b);
        SCOPED_TRACE(text);
        std::array<std::uint8_t, 16> back{};
        // inet_pton is an independent reader, so an error in the formatter cannot be hidden by the
        // same error in the project's own parser.
        ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), back.data()), 1);
        EXPECT_EQ(back, b);
        // Eight groups written out need seven colons. Compressing a lone zero group at either end
        // would give eight, as in "1:2:3:4:5:6:7::".
        EXPECT_LE(std::count(text.begin(), text.end(), ':') , 7);
        EXPECT_EQ(text.find(":::"), std::string::npos);
        // "::" stands for two or more zero groups, never for a lone one.
        if (text.find("::") != std::string::npos) {
            // Counts the groups that are written out. For "a01::a08" the pieces are "a01", an
            // empty one and "a08", which makes two, so "::" stands for six.
            int written = 0;
            std::size_t i = 0;
            while (i < text.size()) {
                auto j = text.find(':', i);
                if (j == std::string::npos)
                    j = text.size();
                // Adds 1 for a piece with text in it and 0 for the empty piece between two colons.
                written += j > i;
                i = j + 1;
            }
            // Six written groups of eight leave at least two for "::".
            EXPECT_LE(written, 6);
        }
    }
}

} // namespace
