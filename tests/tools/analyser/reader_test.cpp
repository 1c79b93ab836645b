// The scan's line search and the form a matching line is recorded in: the same matches whatever
// the chunk borders, lines longer than what is held, and the repair of bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/analyser/reader.hpp"
#include "tools/text.hpp"

using namespace zerun_server::tools::analyser::reader;

namespace {

// An owned, comparable copy of a match, so that the matcher's results and the plain search's can
// be compared as whole vectors.
struct Found {
    std::uint64_t offset;
    std::uint64_t length;
    std::string bytes; // "<long>" when not held
    bool operator==(const Found&) const = default;
};

// Used by the test library when a comparison fails; bytes are cut to 40 so that a line near the
// hold limit does not flood the output.
std::ostream& operator<<(std::ostream& os, const Found& f)
{
    return os << "{" << f.offset << "," << f.length << "," << (f.bytes.size() > 40 ? f.bytes.substr(0, 40) + "..." : f.bytes)
              << "}";
}

// The lines holding the pattern, found the plain way.
std::vector<Found> reference(const std::string& data, std::uint64_t base)
{
    std::vector<Found> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        // The line feed belongs to its line, so it counts in the length and towards the hold
        // limit. In "ab\ncd" the lines cover bytes 0 to 3 and 3 to 5.
        std::size_t end = nl == std::string::npos ? data.size() : nl + 1;
        std::string_view line(data.data() + pos, end - pos);
        if (line.find(ACCESS_DENIED_PATTERN) != std::string_view::npos)
            out.push_back({base + pos, line.size(), line.size() <= HELD_LINE_LIMIT ? std::string(line) : "<long>"});
        pos = end;
    }
    return out;
}

// Feeds the data in pieces of the given size, which must not be zero or the loop would never
// advance.
std::vector<Found> matched(const std::string& data, std::uint64_t base, std::size_t chunk)
{
    std::vector<Found> out;
    LineMatcher m(ACCESS_DENIED_PATTERN, base, [&out](const MatchedLine& line) {
        out.push_back({line.offset, line.length, line.bytes ? std::string(*line.bytes) : "<long>"});
    });
    for (std::size_t i = 0; i < data.size(); i += chunk)
        m.feed(std::string_view(data).substr(i, chunk));
    // A last line without a line feed is known to be complete only now, so this has to come before
    // the result is used.
    m.finish();
    EXPECT_EQ(m.position(), base + data.size());
    return out;
}

} // namespace

TEST(LineMatcher, FindsTheSameLinesAtEveryChunkSize)
{
    // Holds near misses in case and spacing, empty lines, and a line with the pattern twice, which
    // must be reported once. The two "split" literals join into one unbroken line; only the chunk
    // borders split it.
    std::string data = "Access denied at the start\n"
                       "\n"
                       "no match here: access denied, Access  denied, Access denie\n"
                       "x Access denied\r\n"
                       "Access deniedAccess denied twice\n"
                       "\n\n"
                       "ends in the pattern Access denied\n"
                       "split Acc"
                       "ess denied over what a small chunk holds\n";
    // The fixed seed gives the same lines on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string line(rng() % 40, 'q');
        // The line may be empty; the added one avoids a remainder by zero and also lets the
        // pattern land at the very end.
        if (rng() % 3 == 0)
            line.insert(rng() % (line.size() + 1), "Access denied");
        data += line + "\n";
    }
    data += "last line without a line feed, Access denied";
    // A base other than zero shows whether the matcher adds it to the offsets it reports.
    const std::vector<Found> expected = reference(data, 1000);
    // Guards against an empty comparison, which would pass without testing anything.
    ASSERT_EQ(expected.size() > 50, true);
    // "Access denied" is 13 bytes long, so 12, 13 and 14 lie just around it; 1 splits every
    // occurrence and the last size feeds everything at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{12},
                              std::size_t{13}, std::size_t{14}, std::size_t{100}, std::size_t{4096}, data.size()})
        EXPECT_EQ(matched(data, 1000, chunk), expected) << "chunk " << chunk;
}

TEST(LineMatcher, LongLinesAreFollowedByOffsetsOnly)
{
    // Lines around the hold limit, with the pattern at the start, in the middle, at the end and
    // not at all, and one long last line without a line feed.
    std::string data;
    // The length leaves out the line feed. The pattern overwrites as many bytes as it has, so the
    // length stays the same as long as it fits after the given position.
    auto add = [&data](std::size_t length, std::size_t at, bool feed) {
        std::string line(length, 'x');
        if (at != std::string::npos)
            line.replace(at, ACCESS_DENIED_PATTERN.size(), ACCESS_DENIED_PATTERN);
        data += line;
        if (feed)
            data += '\n';
    };
    add(HELD_LINE_LIMIT - 1, 0, true);     // held with its line feed: exactly the limit
    add(HELD_LINE_LIMIT, 0, true);         // one byte over
    add(HELD_LINE_LIMIT + 5000, HELD_LINE_LIMIT / 2, true);
    // Here the pattern starts beyond the hold limit, so the search has to go on after the line has
    // become too long to hold.
    add(HELD_LINE_LIMIT + 5000, HELD_LINE_LIMIT + 5000 - ACCESS_DENIED_PATTERN.size(), true);
    add(HELD_LINE_LIMIT + 5000, std::string::npos, true);
    // A short line after long ones must be held again and have the right offset.
    add(20, 3, true);
    add(HELD_LINE_LIMIT * 2, HELD_LINE_LIMIT * 2 - ACCESS_DENIED_PATTERN.size(), false);
    const std::vector<Found> expected = reference(data, 0);
    // Seven lines were added and one has no pattern.
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(expected[0].bytes.size(), HELD_LINE_LIMIT);
    EXPECT_EQ(expected[1].bytes, "<long>");
    for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{65536}, data.size()})
        EXPECT_EQ(matched(data, 0, chunk), expected) << "chunk " << chunk;
}

TEST(RecordForm, RepairsAndCutsTrailingWhiteSpace)
{
    // The last field is the offset in the input line, not in the repaired text: "Access denied "
    // takes 14 bytes, so a bad byte right after it is reported at 14. The expected text ends in
    // one line feed even where the input has none, and a replacement character stops the trimming
    // of white space.
    struct Case {
        std::string name;
        std::string line;
        std::string expected;
        std::optional<std::uint64_t> first_invalid;
    } cases[] = {
        {"plain", "Access denied for user 'a'\n", "Access denied for user 'a'\n", std::nullopt},
        {"crlf_and_blanks", "Access denied \t \r\n", "Access denied\n", std::nullopt},
        {"unicode_spaces", "Access denied\u00a0\u3000\u2028\n", "Access denied\n", std::nullopt},
        {"inner_space_kept", "a  Access denied  b\n", "a  Access denied  b\n", std::nullopt},
        {"lone_ff", "Access denied \xff user\n", "Access denied \uFFFD user\n", 14},
        {"truncated_sequence_is_one_replacement", "Access denied \xe2\x82 x\n", "Access denied \uFFFD x\n", 14},
        {"overlong_and_surrogate", "\xc0\x80\xed\xa0\x80 Access denied\n", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD Access denied\n", 0},
        {"replacement_is_not_space", "Access denied \xe2\x82 \n", "Access denied \uFFFD\n", 14},
        {"incomplete_at_end", "Access denied \xf0\x9f\x98", "Access denied \uFFFD\n", 14},
        {"valid_four_byte", "Access denied \xf0\x9f\x98\x80\n", "Access denied \xf0\x9f\x98\x80\n", std::nullopt},
        {"nel_after_invalid_lead", "Access denied\xe2\xc2\x85\n", "Access denied\uFFFD\n", 13},
    };
    for (const auto& c : cases) {
        // Starts empty for each row, so a value can only come from this call.
        std::optional<std::uint64_t> bad;
        EXPECT_EQ(record_form(c.line, &bad), c.expected) << c.name;
        EXPECT_EQ(bad, c.first_invalid) << c.name;
    }
}

TEST(LossyUtf8, StreamsLikeTheWholeTextDecoder)
{
    std::mt19937 rng(11);
    const unsigned char pool[] = {'a', ' ', '\n', 0x80, 0xbf, 0xc2, 0xdf, 0xe0, 0xa0, 0xed, 0x9f,
                                  0xef, 0xf0, 0x90, 0xf4, 0x8f, 0xf5, 0xff, 0xc0, 0xe2, 0x80};
    for (int round = 0; round < 200; ++round) {
        std::string bytes;
        for (int i = 0; i < 64; ++i)
            bytes += static_cast<char>(pool[rng() % sizeof pool]);
        // Decoding the whole text at once gives the reference that each chunked run must equal.
        const std::string expected = zerun_server::tools::text::from_utf8_lossy(bytes);
        std::size_t first_bad = 0;
        const bool valid = zerun_server::tools::text::is_valid_utf8(bytes, &first_bad);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}}) {
            // A decoder serves one stream: its first bad offset counts from the start of that
            // stream, so each chunk size needs a new one.
            LossyUtf8 d;
            std::string out;
            for (std::size_t i = 0; i < bytes.size(); i += chunk)
                d.feed(std::string_view(bytes).substr(i, chunk), &out);
            // A sequence cut off by the end of the input can only be judged here, since more bytes
            // might still have followed the last feed.
            d.finish(&out);
            ASSERT_EQ(out, expected) << "round " << round << " chunk " << chunk;
            ASSERT_EQ(d.first_invalid().has_value(), !valid);
            // Valid input leaves the optional empty, so it must not be dereferenced then.
            if (!valid) {
                ASSERT_EQ(*d.first_invalid(), first_bad) << "round " << round;
            }
        }
    }
}
