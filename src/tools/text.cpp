/*
 * Turns byte strings into code points and back, and builds white space splitting, trimming and
 * quoting on top of that. utf8_lead classifies a first byte, decode_one uses it to read one
 * sequence, and the loops above them advance by the length of that sequence or of its broken part,
 * so they move at least one byte per round. Line splitting, separator splitting and number parsing
 * work on plain bytes instead. The functions share no state, but split_lines and split_at return
 * views into the caller's text, which must outlive them.
 */
#include "tools/text.hpp"

#include "error.hpp"

#include <fmt/format.h>

namespace zerun_server::tools::text {

// The range for the first continuation byte carries the checks that the lead byte alone cannot
// make, so a decoder that respects lo and hi needs no test of the finished code point.
Utf8Lead utf8_lead(unsigned char c)
{
    if (c < 0x80)
        return {0, c, 0x80, 0xBF};
    // 0xC0 and 0xC1 are left out because they could only start two-byte forms of ASCII characters,
    // which UTF-8 forbids as overlong.
    if (c >= 0xC2 && c <= 0xDF)
        return {1, static_cast<char32_t>(c & 0x1F), 0x80, 0xBF};
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which is overlong;
    // after 0xED one above 0x9F would reach the surrogates from U+D800.
    if (c >= 0xE0 && c <= 0xEF)
        return {2, static_cast<char32_t>(c & 0x0F), static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
    // After 0xF0 the lower limit 0x90 rules out values under 0x10000, and after 0xF4 the upper
    // limit 0x8F stops at U+10FFFF.
    if (c >= 0xF0 && c <= 0xF4)
        return {3, static_cast<char32_t>(c & 0x07), static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
    return {-1, 0, 0, 0};
}

namespace {

// Length of the valid sequence starting at s[i], or 0 with *bad set to the length of the
// maximal invalid subpart (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad)
{
    // The cast matters because char may be signed: byte 0xE2 would otherwise compare as a negative
    // number. The caller must pass i < s.size(), since the first read is unchecked.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    const Utf8Lead lead = utf8_lead(c);
    if (lead.need < 0) {
        bad = 1;
        return 0;
    }
    const auto need = static_cast<std::size_t>(lead.need);
    const unsigned char lo = lead.lo, hi = lead.hi;
    cp = lead.bits;
    std::size_t k = 1;
    // Each round shifts in six more bits. For E2 82 AC the lead gives 2, then 2 << 6 | 0x02 is
    // 0x82, then 0x82 << 6 | 0x2C is 0x20AC.
    for (; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char cc = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) {
            // The offending byte is not part of the bad length, so it is decoded afresh next: E2
            // 82 41 gives bad = 2 and the 'A' survives. On this path cp holds a partial value that
            // callers must not use.
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    return need + 1;
}

bool is_printable(char32_t cp)
{
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        return false;
    // Format characters, line and paragraph separators, private use and surrogates count as
    // non-printable. The last test matches the two noncharacters that end each plane, such as
    // U+1FFFE. U+FFFD passes, so replacement characters appear as themselves in quoted text.
    if (cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F ||
        cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
        (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xD800 && cp <= 0xDFFF) || cp >= 0xF0000 ||
        (cp & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

} // namespace

std::string from_utf8_lossy(std::string_view bytes)
{
    std::string out;
    // Only a first guess at the size: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path for ASCII runs.
        std::size_t j = i;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80)
            ++j;
        out.append(bytes.data() + i, j - i);
        i = j;
        // The ASCII run may have reached the end, and decode_one must not be called there.
        if (i >= bytes.size())
            break;
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_one(bytes, i, cp, bad);
        if (n) {
            out.append(bytes.data() + i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes, std::size_t* error_offset)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_one(bytes, i, cp, bad);
        if (!n) {
            // The offset is that of the lead byte of the broken sequence, not of the byte that
            // broke it: "a\xE2\x82" reports 1. It is left untouched when the text is valid.
            if (error_offset)
                *error_offset = i;
            return false;
        }
        i += n;
    }
    return true;
}

std::vector<char32_t> code_points(std::string_view utf8)
{
    std::vector<char32_t> out;
    // Each code point takes at least one byte, so this is an upper bound and the vector does not
    // reallocate.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_one(utf8, i, cp, bad);
        if (!n) {
            out.push_back(0xFFFD);
            i += bad;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

// Picks the shortest form by value, one branch per length. U+00E4 takes the second: 0xE4 >> 6 is
// 3, giving C3, and 0xE4 & 0x3F is 0x24, giving A4. The value is not range-checked, so the caller
// must pass a real code point.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encode_utf8(char32_t cp)
{
    std::string s;
    append_utf8(s, cp);
    return s;
}

bool is_unicode_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// One code point at i: its length, or, for an invalid sequence, U+FFFD and the length of the
// maximal invalid subpart (also left in bad).
static std::size_t decode_lossy(std::string_view utf8, std::size_t i, char32_t& cp, std::size_t& bad)
{
    std::size_t n = decode_one(utf8, i, cp, bad);
    if (n)
        return n;
    cp = 0xFFFD;
    return bad;
}

std::vector<std::string> split_whitespace(std::string_view utf8)
{
    std::vector<std::string> out;
    std::string cur;
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_lossy(utf8, i, cp, bad);
        if (is_unicode_space(cp)) {
            if (!cur.empty())
                out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is gathered.
            cur.clear();
        } else if (cp == 0xFFFD && bad) {
            // A non-zero bad tells a broken sequence from a U+FFFD that really stands in the
            // input. This works because bad is reset to 0 in each round and decode_one leaves it
            // alone on success.
            cur += "\xEF\xBF\xBD";
        } else {
            cur.append(utf8.data() + i, n);
        }
        i += n;
    }
    if (!cur.empty())
        out.push_back(std::move(cur));
    return out;
}

std::size_t unicode_space_run(std::string_view utf8, bool space)
{
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_lossy(utf8, i, cp, bad);
        // An invalid sequence decodes to U+FFFD, which is not white space, so it ends a run of
        // spaces and extends a run of other text.
        if (is_unicode_space(cp) != space)
            break;
        i += n;
    }
    return i;
}

// One forward pass does both ends: start is fixed at the first non-space, end moves past each one.
// For " a b " they finish at 1 and 4, so the inner blank stays. Invalid bytes are copied
// unchanged, unlike in split_whitespace.
std::string trim_unicode(std::string_view utf8)
{
    std::size_t i = 0, start = std::string_view::npos, end = 0;
    while (i < utf8.size()) {
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_lossy(utf8, i, cp, bad);
        if (!is_unicode_space(cp)) {
            if (start == std::string_view::npos)
                start = i;
            end = i + n;
        }
        i += n;
    }
    if (start == std::string_view::npos)
        return {};
    return std::string(utf8.substr(start, end - start));
}

std::string quote(std::string_view text)
{
    std::string out = "\"";
    for (char32_t cp : code_points(from_utf8_lossy(text))) {
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (is_printable(cp))
                append_utf8(out, cp);
            else
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    out += '"';
    return out;
}

std::string quote_list(const std::vector<std::string>& args)
{
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ", ";
        out += quote(args[i]);
    }
    out += ']';
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            // Without a line feed the rest is taken as it is, so a carriage return at the very end
            // of the text stays in the line. A text that ends in a line feed leaves the loop
            // before this and adds no empty line.
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> split_at(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::uint64_t parse_unsigned_decimal(std::string_view text, std::uint64_t max)
{
    if (text.empty())
        throw Error(ErrorKind::invalid_input, "cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        throw Error(ErrorKind::invalid_input, "invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            throw Error(ErrorKind::invalid_input, "invalid digit found in string");
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + d > max without computing it, as that could wrap. With max 255, "255"
        // passes at its last digit because 25 <= 250 / 10, while "256" fails because 25 > 249 / 10
        // = 24. The test of d comes first so that max - d cannot go below zero.
        if (d > max || value > (max - d) / 10)
            throw Error(ErrorKind::invalid_input, "number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

} // namespace zerun_server::tools::text
