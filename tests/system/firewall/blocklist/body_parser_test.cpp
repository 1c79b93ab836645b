#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "system/firewall/blocklist/download.hpp"

using namespace zerun_server;
using namespace zerun_server::system::firewall;
using namespace zerun_server::system::firewall::blocklist::download;

namespace {

// Feeds the body in chunks of the given size and gives the entries' texts, or the error chain
// prefixed by "error: ".
std::vector<std::string> parse_body(const std::string& body, std::size_t chunk = 7)
{
    BlocklistBodyParser parser;
    try {
        for (std::size_t i = 0; i < body.size(); i += chunk)
            parser.feed(std::string_view(body).substr(i, chunk));
        std::vector<std::string> out;
        for (auto& e : parser.finish())
            out.push_back((e.family == IpFamily::ipv4 ? "4 " : "6 ") + e.cidr);
        return out;
    } catch (const Error& e) {
        std::vector<std::string> out{"error: " + e.message()};
        for (auto& c : e.causes())
            out.push_back(c);
        return out;
    }
}

using V = std::vector<std::string>;

TEST(BlocklistBody, LinesWhateverTheChunking)
{
    const std::string body = "# list\n\n192.0.2.0/24\r\n  2001:db8::/32 # v6 in the v4 list\n"
                             "198.51.100.7\r\n\t\r\n192.0.2.0/24\n2001:DB8::1";
    const V want = {"4 192.0.2.0/24", "6 2001:db8::/32", "4 198.51.100.7", "4 192.0.2.0/24", "6 2001:db8::1"};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{16}, body.size()}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(parse_body(body, chunk), want);
    }
}

TEST(BlocklistBody, EmptyAndTrailingLineFeeds)
{
    EXPECT_EQ(parse_body(""), V{});
    EXPECT_EQ(parse_body("\n\n"), V{});
    EXPECT_EQ(parse_body("10.0.0.1"), V{"4 10.0.0.1"});
    EXPECT_EQ(parse_body("10.0.0.1\n"), V{"4 10.0.0.1"});
    // A line feed at the end starts no extra line, so a bad rest is really line 2.
    EXPECT_EQ(parse_body("10.0.0.1\nx")[0], "error: Invalid IP on line 2");
}

TEST(BlocklistBody, EveryPhysicalLineCounts)
{
    EXPECT_EQ(parse_body("# comment\n\n   \nnot-an-address\n"),
              (V{"error: Invalid IP on line 4", "Failed to parse IP address not-an-address", "invalid IP address syntax"}));
    EXPECT_EQ(parse_body("\r\n\r\n10.0.0.0/33\r\n", 1),
              (V{"error: Invalid CIDR on line 3", "Invalid IPv4 CIDR prefix 33"}));
}

TEST(BlocklistBody, OneBadLineFailsTheWholeList)
{
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
    body += "0.0.0.0/0\n10.9.9.9\n";
    auto got = parse_body(body, 4096);
    EXPECT_EQ(got, (V{"error: Invalid CIDR on line 5001", "Invalid IPv4 CIDR prefix 0",
                      "a prefix length of 0 would block every address"}));
}

TEST(BlocklistBody, Utf8IsCheckedPerLineAndMaySpanChunks)
{
    // U+3000 (ideographic space) split over every chunk boundary still trims.
    EXPECT_EQ(parse_body("\xe3\x80\x80" "10.0.0.1\xe3\x80\x80\n", 1), V{"4 10.0.0.1"});
    // Invalid bytes fail the list even inside a comment.
    EXPECT_EQ(parse_body("10.0.0.1\n10.0.0.2 # caf\xe9\n"),
              (V{"error: Blocklist response contains invalid UTF-8", "invalid utf-8 sequence of 1 bytes from index 14"}));
    EXPECT_EQ(parse_body("# \xf0\x9f\x98\n"),
              (V{"error: Blocklist response contains invalid UTF-8", "invalid utf-8 sequence of 3 bytes from index 2"}));
    EXPECT_EQ(parse_body("# \xf0\x9f\x98"),
              (V{"error: Blocklist response contains invalid UTF-8", "incomplete utf-8 byte sequence from index 2"}));
    EXPECT_EQ(parse_body("# \xed\xa0\x80 surrogate\n")[0], "error: Blocklist response contains invalid UTF-8");
    EXPECT_EQ(parse_body("# \xc0\xaf overlong\n")[0], "error: Blocklist response contains invalid UTF-8");
}

TEST(BlocklistBody, SizeLimitCountsEveryByte)
{
    // Exactly the limit: accepted. Comment lines fill it cheaply.
    std::string line(1023, '#');
    line += '\n';
    std::string body;
    while (body.size() + line.size() <= BLOCKLIST_MAX_BYTES - 64)
        body += line;
    std::string tail = "10.0.0.1";
    body += std::string(BLOCKLIST_MAX_BYTES - body.size() - tail.size(), ' ');
    body += tail;
    ASSERT_EQ(body.size(), BLOCKLIST_MAX_BYTES);
    EXPECT_EQ(parse_body(body, 65536), V{"4 10.0.0.1"});
    // One more byte, even in the unterminated last line, is refused.
    body += "0";
    EXPECT_EQ(parse_body(body, 65536), V{"error: Blocklist response exceeds the maximum size"});
    EXPECT_EQ(parse_body(body, body.size()), V{"error: Blocklist response exceeds the maximum size"});
}

TEST(BlocklistBody, RunningCountOverflowIsCaught)
{
    BlocklistBodyParser parser;
    parser.feed("1");
    // A chunk as long as the address space cannot be built; the guard is on the addition, so a
    // fake view with a huge size exercises it without reading its bytes.
    std::string_view huge("x", 1);
    huge = std::string_view(huge.data(), UINT64_MAX);
    try {
        parser.feed(huge);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Blocklist response size overflow");
    }
}

} // namespace
