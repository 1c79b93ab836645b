#pragma once
// The blocklist format: UTF-8 lines, "#" starts a comment, one address or network per line,
// normalised to its canonical text. One bad line fails the list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/firewall/mod.hpp"

namespace zerun_server::system::firewall::blocklist::list_format {

// The limit on one list's body, tested against the declared length and the bytes received.
inline constexpr std::uint64_t BLOCKLIST_MAX_BYTES = 5 * 1024 * 1024;

// One applied entry: the family of its address and its normalised text ("192.0.2.0/24",
// "2001:db8::1").
struct BlocklistEntry {
    IpFamily family;
    std::string cidr;

    bool operator==(const BlocklistEntry&) const = default;
};

// Canonical address text: for IPv6 lower-case hexadecimal without
// leading zeros, the first longest run of two or more zero groups as "::", and an IPv4-mapped
// address as "::ffff:" and dotted decimal. The stock formatters print other forms
// ("::0.1.0.2" for ::1:2), so this is done by hand.
std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes);

// Parses one list line (valid UTF-8, without its line feed). Nothing for a blank or comment-only
// line; an Error naming the line number for a bad one.
std::optional<BlocklistEntry> parse_blocklist_entry(std::string_view line, std::uint64_t line_number);

// The body of one list as it arrives: counts bytes against BLOCKLIST_MAX_BYTES, splits complete
// lines off, checks each as UTF-8 and parses it at once, so the body is never held whole.
class BlocklistBodyParser {
public:
    // One chunk of body bytes (an empty chunk is ignored). Throws on the first failure.
    void feed(std::string_view chunk);
    // The end of the body: a non-empty rest is the last line. Gives the entries in line order.
    std::vector<BlocklistEntry> finish();
    std::uint64_t bytes_received() const { return received_; }
    // Room for the entries of a body of about this many bytes (its declared length), so the
    // list does not move while it grows.
    void expect_bytes(std::uint64_t body_bytes);

private:
    void handle_line(std::string_view line);

    std::vector<BlocklistEntry> entries_;
    std::string pending_;
    std::uint64_t received_ = 0;
    std::uint64_t line_number_ = 0;
};

} // namespace zerun_server::system::firewall::blocklist::list_format
