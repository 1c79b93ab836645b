#include "system/firewall/blocklist/list_format.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::firewall::blocklist::list_format {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Writes value in decimal at p, gives the end.
char* put_decimal(char* p, unsigned value)
{
    if (value >= 100) {
        *p++ = static_cast<char>('0' + value / 100);
        value %= 100;
        *p++ = static_cast<char>('0' + value / 10);
        *p++ = static_cast<char>('0' + value % 10);
    } else if (value >= 10) {
        *p++ = static_cast<char>('0' + value / 10);
        *p++ = static_cast<char>('0' + value % 10);
    } else {
        *p++ = static_cast<char>('0' + value);
    }
    return p;
}

void append_decimal(std::string& out, unsigned value)
{
    char buf[4];
    out.append(buf, put_decimal(buf, value));
}

void append_dotted(std::string& out, const std::uint8_t* b)
{
    char buf[16];
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
        if (i)
            *p++ = '.';
        p = put_decimal(p, b[i]);
    }
    out.append(buf, p);
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space trimmed from both ends; the common all-ASCII edges need no decoding.
std::string_view trim_entry(std::string_view text, std::string& holder)
{
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                          static_cast<unsigned char>(text.back()) >= 0x80)) {
        holder = tools::text::trim_unicode(text);
        return holder;
    }
    return text;
}

// Writes one group in hexadecimal without leading zeros at p, gives the end.
char* put_group(char* p, unsigned group)
{
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned digit = (group >> shift) & 0xF;
        if (digit || started || shift == 0) {
            *p++ = HEX[digit];
            started = true;
        }
    }
    return p;
}

void append_ipv6(std::string& out, const std::array<std::uint8_t, 16>& bytes)
{
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];

    // IPv4-mapped (::ffff:0:0/96): the IPv4 address in its own notation.
    bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                  groups[5] == 0xFFFF;
    if (mapped) {
        out += "::ffff:";
        append_dotted(out, bytes.data() + 12);
        return;
    }

    // The first longest run of at least two zero groups becomes "::".
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2)
        best_start = -1;

    char buf[40]; // eight groups of four digits and seven colons
    char* p = buf;
    for (int i = 0; i < 8;) {
        if (i == best_start) {
            *p++ = ':';
            *p++ = ':';
            i += best_len;
            continue;
        }
        if (p != buf && p[-1] != ':')
            *p++ = ':';
        p = put_group(p, groups[i]);
        ++i;
    }
    out.append(buf, p);
}

// Parses an address and writes its canonical text into out; gives its family, nothing when the
// text is no address. inet_pton accepts exactly the strict forms the list allows: dotted decimal
// without leading zeros, and the RFC 4291 text forms of IPv6 without zone index or brackets.
std::optional<IpFamily> parse_address(std::string_view text, std::string& out)
{
    // inet_pton reads a C string; an embedded NUL would cut the text short and let trailing
    // garbage through.
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    char buf[65];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    if (std::strlen(buf) != text.size())
        return std::nullopt;
    std::array<std::uint8_t, 16> bytes;
    if (inet_pton(AF_INET, buf, bytes.data()) == 1) {
        append_dotted(out, bytes.data());
        return IpFamily::ipv4;
    }
    if (inet_pton(AF_INET6, buf, bytes.data()) == 1) {
        // Room for the longest text and a prefix, so the text is allocated once.
        out.reserve(out.size() + 49);
        append_ipv6(out, bytes);
        return IpFamily::ipv6;
    }
    return std::nullopt;
}

// The prefix length as an unsigned 8-bit number: an optional "+", then decimal digits (leading
// zeros allowed). Throws with the number parser's messages.
std::uint8_t parse_prefix(std::string_view text)
{
    return static_cast<std::uint8_t>(tools::text::parse_unsigned_decimal(text, 255));
}

// The decoder's message for an invalid line, in the usual form: where the bad sequence starts and
// how long it is, or that the line ends inside a sequence.
std::string utf8_error_text(std::string_view line, std::size_t offset)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    unsigned char lead = byte(offset);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            lo = 0xA0;
        if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            lo = 0x90;
        if (lead == 0xF4)
            hi = 0x8F;
    }
    std::size_t valid = 1; // bytes of the maximal invalid subpart
    if (need) {
        for (std::size_t k = 1; k <= need; ++k) {
            std::size_t i = offset + k;
            if (i >= line.size())
                return fmt::format("incomplete utf-8 byte sequence from index {}", offset);
            unsigned char b = byte(i);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h)
                break;
            ++valid;
        }
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, offset);
}

// Nearly every list line is ASCII; eight bytes at a time settles that without decoding.
bool is_ascii(std::string_view text)
{
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        acc |= word;
    }
    for (; n; ++p, --n)
        acc |= static_cast<unsigned char>(*p);
    return (acc & 0x8080808080808080ULL) == 0;
}

} // namespace

std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes)
{
    std::string out;
    out.reserve(45);
    append_ipv6(out, bytes);
    return out;
}

// The parser proper: fills out (whose text is empty) and gives true for a line with an entry.
bool parse_entry_into(std::string_view line, std::uint64_t line_number, BlocklistEntry& out)
{
    if (auto hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
    std::string holder;
    std::string_view entry = trim_entry(line, holder);
    if (entry.empty())
        return false;

    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        std::string_view address_part = entry.substr(0, slash);
        std::string_view prefix_part = entry.substr(slash + 1);
        auto invalid = [&](Error cause) {
            return cause.context(fmt::format("Invalid CIDR on line {}", line_number));
        };
        auto family = parse_address(address_part, out.cidr);
        if (!family)
            throw invalid(Error("invalid IP address syntax")
                              .context(fmt::format("Failed to parse IP portion in CIDR {}", entry)));
        std::uint8_t prefix;
        try {
            prefix = parse_prefix(prefix_part);
        } catch (const Error& e) {
            throw invalid(e.context(fmt::format("Failed to parse prefix in CIDR {}", entry)));
        }
        unsigned max = *family == IpFamily::ipv4 ? 32 : 128;
        if (prefix > max)
            throw invalid(Error(fmt::format("Invalid {} CIDR prefix {}", family_label(*family), prefix)));
        // A network of length 0 is every address: as a DROP rule ahead of the SSH and loopback
        // accepts it would lock the host out, so such a list is refused like any bad line.
        if (prefix == 0)
            throw invalid(Error("a prefix length of 0 would block every address")
                              .context(fmt::format("Invalid {} CIDR prefix {}", family_label(*family), prefix)));
        out.family = *family;
        out.cidr.push_back('/');
        append_decimal(out.cidr, prefix);
        return true;
    }

    auto family = parse_address(entry, out.cidr);
    if (!family)
        throw Error("invalid IP address syntax")
            .context(fmt::format("Failed to parse IP address {}", entry))
            .context(fmt::format("Invalid IP on line {}", line_number));
    out.family = *family;
    return true;
}

std::optional<BlocklistEntry> parse_blocklist_entry(std::string_view line, std::uint64_t line_number)
{
    BlocklistEntry entry{IpFamily::ipv4, {}};
    if (!parse_entry_into(line, line_number, entry))
        return std::nullopt;
    return entry;
}

void BlocklistBodyParser::feed(std::string_view chunk)
{
    if (chunk.empty())
        return;
    if (chunk.size() > UINT64_MAX - received_)
        throw Error("Blocklist response size overflow");
    received_ += chunk.size();
    if (received_ > BLOCKLIST_MAX_BYTES)
        throw Error("Blocklist response exceeds the maximum size");

    // Lines that lie wholly inside the chunk are parsed in place; only a line split over chunks
    // passes through the pending buffer.
    std::size_t pos = 0;
    if (!pending_.empty()) {
        auto lf = chunk.find('\n');
        if (lf == std::string_view::npos) {
            pending_.append(chunk);
            return;
        }
        pending_.append(chunk.substr(0, lf + 1));
        std::string line = std::move(pending_);
        pending_.clear();
        handle_line(line);
        pos = lf + 1;
    }
    while (pos < chunk.size()) {
        auto lf = chunk.find('\n', pos);
        if (lf == std::string_view::npos) {
            pending_.assign(chunk.substr(pos));
            return;
        }
        handle_line(chunk.substr(pos, lf + 1 - pos));
        pos = lf + 1;
    }
}

void BlocklistBodyParser::expect_bytes(std::uint64_t body_bytes)
{
    // The shortest useful line, "1.2.3.4\n", is 8 bytes; typical lists average 12 to 16.
    entries_.reserve(static_cast<std::size_t>(std::min(body_bytes, BLOCKLIST_MAX_BYTES) / 12));
}

std::vector<BlocklistEntry> BlocklistBodyParser::finish()
{
    if (!pending_.empty()) {
        std::string line = std::move(pending_);
        pending_.clear();
        handle_line(line);
    }
    return std::move(entries_);
}

void BlocklistBodyParser::handle_line(std::string_view line)
{
    if (line_number_ != UINT64_MAX)
        ++line_number_;
    std::size_t bad = 0;
    if (!is_ascii(line) && !tools::text::is_valid_utf8(line, &bad))
        throw Error(utf8_error_text(line, bad)).context("Blocklist response contains invalid UTF-8");
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    // Parsed straight into its place in the list, which saves moving every entry's text.
    BlocklistEntry& entry = entries_.emplace_back(BlocklistEntry{IpFamily::ipv4, {}});
    bool found = false;
    try {
        found = parse_entry_into(line, line_number_, entry);
    } catch (...) {
        entries_.pop_back();
        throw;
    }
    if (!found)
        entries_.pop_back();
}

} // namespace zerun_server::system::firewall::blocklist::list_format
