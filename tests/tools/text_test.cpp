/*
 * Pins down edge cases of line splitting, lossy UTF-8 decoding, validation and Unicode trimming.
 */
#include <gtest/gtest.h>

#include "tools/text.hpp"

using namespace zerun_server::tools::text;

TEST(Text, LinesKeepACarriageReturnOnlyWithoutItsLineFeed)
{
    using L = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), L{});
    EXPECT_EQ(split_lines("a\nb"), (L{"a", "b"}));
    // The last line feed ends "b" without opening a fourth, empty line.
    EXPECT_EQ(split_lines("a\r\n\nb\r\n"), (L{"a", "", "b"}));
    EXPECT_EQ(split_lines("COMMIT\r"), (L{"COMMIT\r"}));
    EXPECT_EQ(split_lines("x\r\r\n"), (L{"x\r"}));
}

TEST(Text, LossyDecodingReplacesMaximalSubparts)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // The last input is two literals because the hex escape would otherwise swallow the b.
    const Case cases[] = {
        {"\xF0\x9F\x98", fffd},                      // truncated 4-byte sequence: one replacement
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},     // complete: kept
        {"\xC0\xAF", fffd + fffd},                   // overlong: each byte
        {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate
        {"a\xE2\x82" "b", "a" + fffd + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_utf8_lossy(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.in)));
    }
    // Starts out of range for a three-byte input, so reading 2 proves the call wrote the offset.
    std::size_t at = 99;
    EXPECT_FALSE(is_valid_utf8("ab\xFF", &at));
    EXPECT_EQ(at, 2u);
    // The leading bytes encode U+3000, which ASCII-only trimming would leave in place.
    EXPECT_EQ(trim_unicode("\xE3\x80\x80 x y\t\n"), "x y");
}
