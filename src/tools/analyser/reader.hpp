#pragma once
// Finding the lines of a log that contain a pattern, and writing them out as clean UTF-8 text.
//
// The search works on bytes: the pattern is ASCII, and an ASCII byte never occurs inside a valid
// multi-byte sequence, so a byte match is a text match, and a stray invalid byte in a log line can
// neither hide a match nor stop the scan. Lines that match are then repaired (each invalid
// sequence becomes U+FFFD) and cut before their trailing white space.
//
// Memory is bounded whatever the log holds: a line is held only up to HELD_LINE_LIMIT bytes; a
// longer one is followed by its offsets alone and, when it matches, read back from the file in
// pieces.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zerun_server::tools::analyser::reader {

inline constexpr std::string_view ACCESS_DENIED_PATTERN = "Access denied";
inline constexpr std::size_t HELD_LINE_LIMIT = 1024 * 1024;

// A line that contains the pattern: where it lies in the file (its line feed included) and, when
// it is not longer than HELD_LINE_LIMIT, its bytes (valid only during the callback).
struct MatchedLine {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<std::string_view> bytes;
};

// Fed consecutive chunks of a file from a start offset, reports every line holding the pattern,
// in order. A line ends after a line feed; the bytes after the last one form a line at finish().
class LineMatcher {
public:
    using OnMatch = std::function<void(const MatchedLine&)>;

    LineMatcher(std::string_view pattern, std::uint64_t start_offset, OnMatch on_match);
    void feed(std::string_view chunk);
    void finish();
    // Offset just after the last byte fed.
    std::uint64_t position() const noexcept { return position_; }

private:
    void begin_line(std::uint64_t offset, std::string_view bytes, bool matched);
    void extend_line(std::string_view bytes);
    void end_line(std::uint64_t end);
    bool matches_across(std::string_view continuation) const;

    std::string pattern_;
    OnMatch on_match_;
    std::uint64_t position_;
    // The line not yet ended by a line feed (from line_start_ to position_).
    std::uint64_t line_start_;
    bool matched_ = false;
    bool too_long_ = false; // its bytes are no longer held, only tail_
    std::string held_;
    std::string tail_; // its last pattern.size() - 1 bytes, while too_long_
};

// A streaming lossy UTF-8 decoder: each maximal invalid subpart becomes U+FFFD (as
// text::from_utf8_lossy does for a whole text), across chunk borders.
class LossyUtf8 {
public:
    // Appends the repaired form of chunk to out (when out is given).
    void feed(std::string_view chunk, std::string* out);
    // Ends the stream: a sequence left incomplete becomes U+FFFD.
    void finish(std::string* out);

    // Offset, from the first byte fed, of the first byte that was not valid UTF-8.
    const std::optional<std::uint64_t>& first_invalid() const noexcept { return first_invalid_; }
    // Offset just after the last character that is not white space (U+FFFD counts as such); the
    // repaired text of the bytes before it is the whole text without its trailing white space.
    std::uint64_t content_end() const noexcept { return content_end_; }

private:
    void invalid(std::uint64_t at, std::uint64_t end, std::string* out);

    std::uint64_t position_ = 0;
    std::uint64_t content_end_ = 0;
    std::optional<std::uint64_t> first_invalid_;
    // The sequence in progress.
    char pending_[4] = {};
    int have_ = 0;
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
    char32_t cp_ = 0;
    std::uint64_t seq_start_ = 0;
};

// The text a matching line is recorded as: its bytes repaired, without trailing white space, and
// one line feed. first_invalid gets the offset within the line of its first invalid byte.
std::string record_form(std::string_view line, std::optional<std::uint64_t>* first_invalid = nullptr);

} // namespace zerun_server::tools::analyser::reader
