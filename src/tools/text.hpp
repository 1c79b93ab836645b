#pragma once
// Text helpers shared by the toolkit: lossy UTF-8 decoding, Unicode white space, the quoted list
// form of argument lists used in command messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zerun_server::tools::text {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD (so a truncated
// four-byte sequence becomes one replacement character, not three).
std::string from_utf8_lossy(std::string_view bytes);

// Whether bytes are valid UTF-8; when not, error_offset gets the offset of the first invalid byte.
bool is_valid_utf8(std::string_view bytes, std::size_t* error_offset = nullptr);

// What a byte starts in UTF-8: how many continuation bytes follow (0 for ASCII, -1 for a byte
// that cannot start a sequence), the code point bits it carries, and the range the first
// continuation byte must lie in (the later ones lie in 0x80 to 0xBF).
struct Utf8Lead {
    int need;
    char32_t bits;
    unsigned char lo, hi;
};
Utf8Lead utf8_lead(unsigned char c);

// Decodes valid UTF-8 into code points (invalid input must be decoded lossily first).
std::vector<char32_t> code_points(std::string_view utf8);
std::string encode_utf8(char32_t cp);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_unicode_space(char32_t cp);

// Splits at Unicode white space, dropping empty pieces (valid UTF-8 input).
std::vector<std::string> split_whitespace(std::string_view utf8);

// The length in bytes of the text's leading run of Unicode white space (space = true) or of
// anything else (space = false): the indentation, or the first token after it.
std::size_t unicode_space_run(std::string_view utf8, bool space = true);

// Removes leading and trailing Unicode white space (valid UTF-8 input).
std::string trim_unicode(std::string_view utf8);

// A text as a quoted string literal: backslash before a quotation mark or backslash, \n \r \t \0,
// \u{hex} for other non-printable characters.
std::string quote(std::string_view text);

// An argument list in list form: ["-w", "-n", "-L"]; an empty list is "[]".
std::string quote_list(const std::vector<std::string>& args);

// The lines of a text: a line feed ends a line, a carriage return right before it goes with it,
// and a last line without a line feed counts as a line.
std::vector<std::string_view> split_lines(std::string_view text);

// ASCII lower case.
std::string ascii_lower(std::string_view text);

// The pieces of text between the separators (n separators give n + 1 pieces; "" gives one).
std::vector<std::string_view> split_at(std::string_view text, char separator);

// An unsigned decimal number no larger than max: one optional leading "+", then only the digits
// 0 to 9 (no white space, no sign "-"). Read from the left; the first fault found ends it, with
// the usual number-parser texts: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type" (invalid-input).
std::uint64_t parse_unsigned_decimal(std::string_view text, std::uint64_t max);

} // namespace zerun_server::tools::text
