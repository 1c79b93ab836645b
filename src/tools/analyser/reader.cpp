/*
 * Finds the log lines that contain a pattern and turns them into clean UTF-8 records, working on
 * chunks that may cut lines, matches and characters anywhere. The matcher passes each matching
 * line to its callback, with the bytes when the line fits HELD_LINE_LIMIT and otherwise with
 * offset and length alone. The UTF-8 repairer runs twice over a line: first without output to
 * measure where trailing white space begins, then to write up to that point. Both keep state
 * between feed calls, so chunks must come in order and finish must follow the last one.
 */
#include "tools/analyser/reader.hpp"

#include <cstring>

#include "tools/text.hpp"

namespace zerun_server::tools::analyser::reader {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

const char* find(const char* p, std::size_t n, std::string_view pattern)
{
    return static_cast<const char*>(::memmem(p, n, pattern.data(), pattern.size()));
}

std::string_view last_bytes(std::string_view s, std::size_t n)
{
    return s.size() <= n ? s : s.substr(s.size() - n);
}

} // namespace

// The first byte fed is taken as the start of a line, and equal positions mean that no line is
// open yet.
LineMatcher::LineMatcher(std::string_view pattern, std::uint64_t start_offset, OnMatch on_match)
    : pattern_(pattern), on_match_(std::move(on_match)), position_(start_offset), line_start_(start_offset)
{
}

// Must run before the continuation is added to the line. For a 13-byte pattern, reach is 12: a
// line ending in "Acce" followed by "ss denied" is found in a joined string of at most 24 bytes.
bool LineMatcher::matches_across(std::string_view continuation) const
{
    // Only a match that begins in the line so far and ends in the continuation is new here.
    const std::size_t reach = pattern_.size() - 1;
    if (reach == 0)
        return false;
    std::string joined(last_bytes(too_long_ ? std::string_view(tail_) : std::string_view(held_), reach));
    joined.append(continuation.substr(0, std::min(continuation.size(), reach)));
    return find(joined.data(), joined.size(), pattern_) != nullptr;
}

void LineMatcher::begin_line(std::uint64_t offset, std::string_view bytes, bool matched)
{
    line_start_ = offset;
    matched_ = matched;
    too_long_ = false;
    held_.clear();
    tail_.clear();
    extend_line(bytes);
}

void LineMatcher::extend_line(std::string_view bytes)
{
    // A line of exactly HELD_LINE_LIMIT bytes is still held, the same bound feed applies to lines
    // lying whole in one chunk, so chunking does not change what the callback gets.
    if (!too_long_ && held_.size() + bytes.size() <= HELD_LINE_LIMIT) {
        held_.append(bytes);
        return;
    }
    const std::size_t reach = pattern_.size() > 0 ? pattern_.size() - 1 : 0;
    if (!too_long_) {
        too_long_ = true;
        tail_.assign(last_bytes(held_, reach));
        std::string().swap(held_); // give the memory back: the line is followed by offsets now
    }
    tail_.append(last_bytes(bytes, reach));
    // Keeps only the last reach bytes, all that matches_across needs: with reach 12, a tail of 17
    // bytes loses its first 5.
    tail_.erase(0, tail_.size() - std::min(tail_.size(), reach));
}

// The end is exclusive and counts the line feed when there is one. The bytes handed over view
// held_, which is cleared right after, so the callback must copy what it keeps.
void LineMatcher::end_line(std::uint64_t end)
{
    if (matched_) {
        MatchedLine line{line_start_, end - line_start_, std::nullopt};
        if (!too_long_)
            line.bytes = std::string_view(held_);
        on_match_(line);
    }
    line_start_ = end;
    matched_ = false;
    too_long_ = false;
    held_.clear();
    tail_.clear();
}

void LineMatcher::feed(std::string_view chunk)
{
    const char* const base = chunk.data();
    const std::size_t n = chunk.size();
    if (n == 0)
        return;
    std::size_t p = 0;

    // The line carried over from earlier chunks.
    if (line_start_ < position_) {
        const void* nl = std::memchr(base, '\n', n);
        const std::size_t seg = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : n;
        std::string_view piece(base, seg);
        // Once the line has matched, its later pieces need no search, only their length.
        if (!matched_)
            matched_ = matches_across(piece) || find(base, seg, pattern_) != nullptr;
        extend_line(piece);
        if (!nl) {
            position_ += n;
            return;
        }
        // A line that ends here is handed over from held_, complete.
        end_line(position_ + seg);
        p = seg;
    }

    // Lines that begin in this chunk: only the places where the pattern occurs are looked at.
    bool carried = false; // whether a line goes on into the next chunk
    // With position_ 100 and "ab\nxAccess denied\ncd", the hit at 4 gives start 3 and end 18, so
    // the line is reported at 103 with length 15; "cd" is then carried from 118.
    while (p < n) {
        const char* hit = find(base + p, n - p, pattern_);
        if (!hit) {
            // Without a hit, only the unfinished last line matters, since its match may be
            // completed by the next chunk.
            const void* last = ::memrchr(base + p, '\n', n - p);
            std::size_t start = last ? static_cast<std::size_t>(static_cast<const char*>(last) - base) + 1 : p;
            if (start < n) {
                begin_line(position_ + start, std::string_view(base + start, n - start), false);
                carried = true;
            }
            break;
        }
        const auto at = static_cast<std::size_t>(hit - base);
        const void* before = ::memrchr(base + p, '\n', at - p);
        const std::size_t start = before ? static_cast<std::size_t>(static_cast<const char*>(before) - base) + 1 : p;
        const void* after = std::memchr(hit, '\n', n - at);
        if (!after) {
            begin_line(position_ + start, std::string_view(base + start, n - start), true);
            carried = true;
            break;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(after) - base) + 1;
        if (end - start <= HELD_LINE_LIMIT) {
            on_match_(MatchedLine{position_ + start, end - start, std::string_view(base + start, end - start)});
        } else {
            on_match_(MatchedLine{position_ + start, end - start, std::nullopt});
        }
        // Continuing after the line feed reports a line with several hits once.
        p = end;
    }
    position_ += n;
    // Without an open line both offsets must agree, or the next feed would take its first bytes
    // for a continuation.
    if (!carried)
        line_start_ = position_;
}

// Delivers a matching last line that has no line feed.
void LineMatcher::finish()
{
    if (line_start_ < position_)
        end_line(position_);
}

void LossyUtf8::invalid(std::uint64_t at, std::uint64_t end, std::string* out)
{
    if (!first_invalid_)
        first_invalid_ = at;
    if (out)
        out->append(REPLACEMENT);
    // A replacement is visible content, so white space before it is no longer trailing.
    content_end_ = end;
    need_ = 0;
    have_ = 0;
}

void LossyUtf8::feed(std::string_view chunk, std::string* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
    const std::size_t n = chunk.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint64_t pos = position_ + i;
        const unsigned char c = p[i];
        if (need_ > 0) {
            // The range set by the lead byte holds for the next byte only; later continuation
            // bytes may be anything from 0x80 to 0xBF.
            if (c >= lo_ && c <= hi_) {
                pending_[have_++] = static_cast<char>(c);
                cp_ = (cp_ << 6) | (c & 0x3F);
                lo_ = 0x80;
                hi_ = 0xBF;
                ++i;
                if (--need_ == 0) {
                    // Written only when complete, so a character split between chunks comes out
                    // whole.
                    if (out)
                        out->append(pending_, static_cast<std::size_t>(have_));
                    if (!text::is_unicode_space(cp_))
                        content_end_ = pos + 1;
                    have_ = 0;
                }
                continue;
            }
            // The sequence broke off: it becomes one replacement, and this byte starts anew.
            invalid(seq_start_, pos, out);
            continue;
        }
        if (c < 0x80) {
            std::size_t run = i + 1;
            while (run < n && p[run] < 0x80)
                ++run;
            // Searches backwards for the run's last visible byte: "ab  " at position 0 gives 2. A
            // run of white space alone leaves the earlier end as it was.
            for (std::size_t k = run; k > i; --k) {
                if (!text::is_unicode_space(p[k - 1])) {
                    content_end_ = position_ + k;
                    break;
                }
            }
            if (out)
                out->append(reinterpret_cast<const char*>(p + i), run - i);
            i = run;
            continue;
        }
        const text::Utf8Lead lead = text::utf8_lead(c);
        if (lead.need < 0) {
            invalid(pos, pos + 1, out);
            ++i;
            continue;
        }
        need_ = lead.need;
        cp_ = lead.bits;
        lo_ = lead.lo;
        hi_ = lead.hi;
        pending_[0] = static_cast<char>(c);
        have_ = 1;
        seq_start_ = pos;
        ++i;
    }
    position_ += n;
}

void LossyUtf8::finish(std::string* out)
{
    if (need_ > 0)
        invalid(seq_start_, position_, out);
}

// The cut counts input bytes, before any replacement. If the content ends in a broken sequence, as
// in "\xE2\x82 \n", the cut is 2 and the second pass needs finish to write the replacement. A line
// of white space alone becomes a single line feed.
std::string record_form(std::string_view line, std::optional<std::uint64_t>* first_invalid)
{
    LossyUtf8 measure;
    measure.feed(line, nullptr);
    measure.finish(nullptr);
    const auto cut = static_cast<std::size_t>(measure.content_end());
    std::string out;
    out.reserve(cut + 1);
    LossyUtf8 write;
    write.feed(line.substr(0, cut), &out);
    write.finish(&out);
    out += '\n';
    if (first_invalid)
        *first_invalid = measure.first_invalid();
    return out;
}

} // namespace zerun_server::tools::analyser::reader
