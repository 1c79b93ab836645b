#include "tools/files/trim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "tools/files/io.hpp"
#include "tools/files/lock.hpp"
#include "tools/files/path.hpp"
#include "tools/sys.hpp"

namespace zerun_server::tools::files::trim {

namespace {

constexpr std::string_view TARGET = "zerun_server::tools::files::trim";
// Large enough that the scan of a big log costs few system calls; memory stays at one buffer.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;
// Times the size is taken again to carry what was appended during the copy.
constexpr int MAX_CARRY_ROUNDS = 8;

// Opened without blocking (a FIFO would otherwise wait for a writer, holding the lock), and only
// a regular file: a device would ignore the truncation and have its start overwritten.
sys::UniqueFd open_regular(const io::Beneath& at, int flags)
{
    return io::open_regular_in(at, flags, "trim path is not a regular file");
}

} // namespace

void validate_trim_path(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        throw Error(ErrorKind::invalid_input, "trim path must be absolute");
    for (std::string_view part : path::split(path).parts) {
        if (part == "." || part == "..")
            throw Error(ErrorKind::invalid_input, "trim path must not contain traversal components");
    }
}

namespace {

// Number of line feeds in p[0, n).
std::uint64_t count_feeds(const char* p, std::size_t n)
{
    std::uint64_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    auto load = [p](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    auto add_sums = [&count, zero](__m128i acc) {
        __m128i sums = _mm_sad_epu8(acc, zero);
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    };
    while (i + 64 <= n) {
        // Per-byte counters (a match is -1, subtracted) overflow after 255 rounds: sum them
        // first. Four of them, so the additions do not wait on each other.
        __m128i a = zero, b = zero, c = zero, d = zero;
        std::size_t rounds = std::min<std::size_t>((n - i) / 64, 255);
        for (std::size_t r = 0; r < rounds; ++r, i += 64) {
            a = _mm_sub_epi8(a, _mm_cmpeq_epi8(load(i), lf));
            b = _mm_sub_epi8(b, _mm_cmpeq_epi8(load(i + 16), lf));
            c = _mm_sub_epi8(c, _mm_cmpeq_epi8(load(i + 32), lf));
            d = _mm_sub_epi8(d, _mm_cmpeq_epi8(load(i + 48), lf));
        }
        add_sums(a);
        add_sums(b);
        add_sums(c);
        add_sums(d);
    }
#endif
    for (; i < n; ++i)
        count += p[i] == '\n';
    return count;
}

// Whether p[0, 64) holds only ASCII bytes.
inline bool ascii64(const unsigned char* p)
{
#if defined(__SSE2__)
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0;
#else
    std::uint64_t w[8];
    std::memcpy(w, p, 64);
    return ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & 0x8080808080808080ull) == 0;
#endif
}

} // namespace

LineScanner::LineScanner(std::uint64_t keep) : keep_(keep == 0 ? 1 : keep) {}

std::uint64_t LineScanner::validate(const unsigned char* p, std::size_t n, std::uint64_t base)
{
    std::size_t i = 0;
    while (i < n) {
        if (need_ == 0) {
            while (i + 64 <= n && ascii64(p + i))
                i += 64;
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (word & 0x8080808080808080ull)
                    break;
                i += 8;
            }
            if (i >= n)
                break;
            unsigned char c = p[i];
            if (c < 0x80) {
                ++i;
                continue;
            }
            seq_start_ = base + i;
            lo_ = 0x80;
            hi_ = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                need_ = 1;
            } else if (c == 0xE0) {
                need_ = 2;
                lo_ = 0xA0;
            } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
                need_ = 2;
            } else if (c == 0xED) {
                need_ = 2;
                hi_ = 0x9F;
            } else if (c == 0xF0) {
                need_ = 3;
                lo_ = 0x90;
            } else if (c >= 0xF1 && c <= 0xF3) {
                need_ = 3;
            } else if (c == 0xF4) {
                need_ = 3;
                hi_ = 0x8F;
            } else {
                return base + i;
            }
            ++i;
        } else {
            unsigned char c = p[i];
            if (c < lo_ || c > hi_)
                return seq_start_;
            lo_ = 0x80;
            hi_ = 0xBF;
            --need_;
            ++i;
        }
    }
    return none;
}

void LineScanner::feed(std::string_view chunk)
{
    if (chunk.empty())
        return;
    const std::uint64_t base = offset_;
    const char* p = chunk.data();
    const std::size_t n = chunk.size();
    if (!non_utf8_) {
        std::uint64_t bad = validate(reinterpret_cast<const unsigned char*>(p), n, base);
        if (bad != none) {
            // The invalid sequence lies in one line: no line feed comes between its start and
            // the byte that broke it.
            std::uint64_t line = feeds_ + 1;
            std::uint64_t start = line_start_;
            if (bad > base) {
                auto before = static_cast<std::size_t>(bad - base);
                line += count_feeds(p, before);
                if (const void* last = ::memrchr(p, '\n', before))
                    start = base + static_cast<std::uint64_t>(static_cast<const char*>(last) - p) + 1;
            }
            non_utf8_ = NonUtf8Position{line, bad - start + 1};
        }
    }
    std::uint64_t feeds = count_feeds(p, n);
    if (feeds > 0) {
        chunks_.push_back(Chunk{base, n, feeds_, feeds});
        feeds_ += feeds;
        const void* last = ::memrchr(p, '\n', n);
        line_start_ = base + static_cast<std::uint64_t>(static_cast<const char*>(last) - p) + 1;
        // The line feed before the first kept line is at least the (feeds_ - keep)th: chunks
        // that end before it are of no further use.
        if (feeds_ > keep_) {
            const std::uint64_t lowest = feeds_ - keep_;
            while (chunks_.front().feeds_before + chunks_.front().feeds < lowest)
                chunks_.pop_front();
        }
    }
    offset_ += n;
    total_ = feeds_;
}

void LineScanner::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (!non_utf8_ && need_ != 0)
        non_utf8_ = NonUtf8Position{feeds_ + 1, seq_start_ - line_start_ + 1};
    total_ = feeds_ + (line_start_ < offset_ ? 1 : 0);
}

std::optional<std::uint64_t> LineScanner::kept_start(const ReadAt& read_at) const
{
    if (total_ <= keep_)
        return 0;
    // The first kept line begins after the line feed that ends line total - keep.
    const std::uint64_t wanted = total_ - keep_;
    auto holder = std::partition_point(chunks_.begin(), chunks_.end(), [&](const Chunk& c) {
        return c.feeds_before + c.feeds < wanted;
    });
    if (holder == chunks_.end())
        return std::nullopt;
    std::string_view bytes = read_at(holder->offset, holder->length);
    std::uint64_t left = wanted - holder->feeds_before;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!hit)
            break;
        const char* nl = static_cast<const char*>(hit);
        if (--left == 0)
            return holder->offset + static_cast<std::uint64_t>(nl - bytes.data()) + 1;
        p = nl + 1;
    }
    return std::nullopt;
}

void LineEndingWriter::process(std::string_view chunk, std::string& out)
{
    const char* p = chunk.data();
    const char* const end = p + chunk.size();
    if (p == end)
        return;
    any_ = true;
    if (pending_cr_) {
        pending_cr_ = false;
        if (*p != '\n')
            out += '\r';
    }
    while (p < end) {
        const void* hit = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
        const char* cr = hit ? static_cast<const char*>(hit) : end;
        out.append(p, static_cast<std::size_t>(cr - p));
        if (cr == end)
            break;
        if (cr + 1 == end) {
            pending_cr_ = true; // decided by the next chunk's first byte
            break;
        }
        if (cr[1] != '\n')
            out += '\r';
        p = cr + 1;
    }
    last_ = chunk.back();
}

void LineEndingWriter::finish(std::string& out)
{
    if (pending_cr_) {
        // A CR that ends the last line without a line feed stays.
        out += '\r';
        pending_cr_ = false;
        out += '\n';
        return;
    }
    if (any_ && last_ != '\n')
        out += '\n';
}

namespace {

// The checks that come before anything is touched, then the lock.
lock::FileLock checked_lock(std::string_view path, std::uint64_t lines,
                            std::optional<std::chrono::milliseconds> lock_wait_limit)
{
    if (lines > TRIM_MAX_LINES)
        throw Error(ErrorKind::invalid_input,
                    fmt::format("Requested line count exceeds the maximum of {}", TRIM_MAX_LINES));
    validate_trim_path(path);
    return lock::acquire_file_lock(fmt::format("{}.lock", path), lock_wait_limit);
}

} // namespace

Trimmer::Trimmer(std::string_view path, std::uint64_t lines, std::optional<std::chrono::milliseconds> lock_wait_limit)
    : started_(std::chrono::steady_clock::now()), path_(path), lines_(lines),
      held_(checked_lock(path, lines, lock_wait_limit)), at_(io::open_parent_beneath_root(path)), scanner_(lines)
{
    // With 0 lines nothing is read: the file is only emptied.
    in_ = open_regular(at_, lines == 0 ? O_WRONLY : O_RDONLY);
    struct stat st = sys::fstat(in_.get());
    report_.device = st.st_dev;
    report_.inode = st.st_ino;
    if (lines > 0)
        ::posix_fadvise(in_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    opened_in_ = std::chrono::steady_clock::now() - started_;
}

void Trimmer::feed(std::string_view chunk)
{
    if (lines_ > 0)
        scanner_.feed(chunk);
}

TrimReport Trimmer::finish(std::optional<std::uint64_t> mark, TrimPhases* phases)
{
    using steady = std::chrono::steady_clock;
    auto last = steady::now();
    // Adds the time since the last mark to one phase.
    auto phase = [&](std::chrono::nanoseconds TrimPhases::*field) {
        const auto now = steady::now();
        if (phases)
            phases->*field += now - last;
        last = now;
    };
    if (phases)
        phases->lock += opened_in_;
    const std::string_view path = path_;
    if (lines_ == 0) {
        sys::ftruncate(in_.get(), 0);
        ZLOG_INFO(TARGET, "{} was shortened to 0 lines", path);
        report_.rewritten = true;
        report_.mark_after = 0;
        return report_;
    }

    // What the caller did not feed: the whole file, or what was written after its read. The
    // scan covers what the file holds now: a writer appending faster than this reads cannot keep
    // it going. What comes later is carried along below.
    const auto scan_end = std::max<std::uint64_t>(static_cast<std::uint64_t>(sys::fstat(in_.get()).st_size),
                                                  scanner_.size());
    std::string buffer(BUFFER_SIZE, '\0');
    while (scanner_.size() < scan_end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), scan_end - scanner_.size()));
        std::size_t n = sys::pread_full(in_.get(), std::span(buffer.data(), want), scanner_.size());
        if (n == 0)
            break;
        scanner_.feed(std::string_view(buffer.data(), n));
    }
    scanner_.finish();
    phase(&TrimPhases::scan);
    const std::uint64_t lines = lines_;
    if (const auto& bad = scanner_.first_non_utf8())
        ZLOG_INFO(TARGET, "{} contains non UTF-8 data at line {} byte {}. Trimming continues in binary mode",
                  path, bad->line, bad->byte);
    if (scanner_.total() <= lines) {
        ZLOG_INFO(TARGET, "{} is already shorter than {} lines", path, lines);
        // Bytes appended since the scan count too: they are still in place.
        report_.size = static_cast<std::uint64_t>(sys::fstat(in_.get()).st_size);
        if (mark && *mark <= report_.size)
            report_.mark_after = *mark;
        return report_;
    }

    // The kept lines are moved forward within the same file (same inode, owner and mode), then
    // the file is cut after them. Writing never overtakes reading: the output lies at least the
    // dropped lines' length behind the input. Writers that take no lock (a program logging into
    // the file) may append meanwhile: before the cut the size is taken again and what came since
    // is carried along, a few rounds at most, so a writer that never stops cannot keep it going.
    const int in = in_.get();
    sys::UniqueFd out = open_regular(at_, O_WRONLY);
    struct stat read_st = sys::fstat(in);
    struct stat write_st = sys::fstat(out.get());
    if (read_st.st_dev != write_st.st_dev || read_st.st_ino != write_st.st_ino)
        throw Error(fmt::format("{} was replaced while it was being trimmed", path));
    auto changed = [&] { return Error(fmt::format("{} changed while it was being trimmed", path)); };
    std::uint64_t end = static_cast<std::uint64_t>(read_st.st_size);
    if (end < scanner_.size()) // cut by someone else meanwhile: what was scanned is gone
        throw changed();

    LineEndingWriter ending;
    std::string rewritten;
    rewritten.reserve(BUFFER_SIZE + 2);
    std::optional<std::uint64_t> kept = scanner_.kept_start([&](std::uint64_t offset, std::size_t length) {
        if (buffer.size() < length)
            buffer.resize(length);
        return std::string_view(buffer.data(), sys::pread_full(in, std::span(buffer.data(), length), offset));
    });
    if (!kept)
        throw changed();
    buffer.resize(BUFFER_SIZE);
    std::uint64_t src = *kept;
    std::uint64_t dst = 0;
    std::uint64_t dst_line_end = 0; // just after the last line feed written
    // The mark's place in the output: the bytes written for input before it. A carriage return
    // just before the mark is written only when no line feed follows (else the pair becomes one
    // line feed, which stands for the byte at the mark).
    bool mark_open = mark && *mark >= src && *mark <= end;
    bool mark_cr = false;
    if (mark && *mark < src)
        report_.mark_after = 0;
    auto place_mark = [&](std::uint64_t written) {
        mark_open = false;
        report_.mark_after = written;
        mark_cr = ending.pending_cr();
    };
    if (mark_open && *mark == src)
        place_mark(0);
    for (int round = 0;; ++round) {
        while (src < end) {
            std::uint64_t stop = end;
            if (mark_open && *mark > src)
                stop = *mark;
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stop - src));
            std::size_t n = sys::pread_full(in, std::span(buffer.data(), want), src);
            if (n == 0)
                throw changed();
            rewritten.clear();
            ending.process(std::string_view(buffer.data(), n), rewritten);
            if (mark_cr) {
                mark_cr = false;
                if (buffer[0] != '\n')
                    ++*report_.mark_after;
            }
            sys::pwrite_all(out.get(), rewritten, dst);
            if (const void* lf = ::memrchr(rewritten.data(), '\n', rewritten.size()))
                dst_line_end = dst + static_cast<std::uint64_t>(static_cast<const char*>(lf) - rewritten.data()) + 1;
            src += n;
            dst += rewritten.size();
            if (mark_open && src == *mark)
                place_mark(dst);
        }
        const auto now = static_cast<std::uint64_t>(sys::fstat(in).st_size);
        if (now < end)
            throw changed();
        if (now == end || round == MAX_CARRY_ROUNDS)
            break;
        end = now;
    }
    if (end == scan_end) {
        // Nobody wrote meanwhile: a last line without a line feed is complete and gets one. A
        // mark at the end takes that line feed in: it ends a line read before the mark.
        rewritten.clear();
        ending.finish(rewritten);
        sys::pwrite_all(out.get(), rewritten, dst);
        dst += rewritten.size();
        if (mark && *mark == end)
            report_.mark_after = dst;
    } else {
        // A writer is at work, and the size may have been read in the middle of one of its
        // writes: the bytes after the last line feed are the start of a line whose rest the cut
        // would take. The cut goes back to that line feed, so no line is left short.
        dst = dst_line_end;
    }
    if (report_.mark_after && *report_.mark_after > dst)
        report_.mark_after = dst;
    phase(&TrimPhases::copy);
    sys::ftruncate(out.get(), static_cast<off_t>(dst));
    phase(&TrimPhases::truncate);
    ZLOG_INFO(TARGET, "{} was shortened from {} lines to {} lines", path, scanner_.total(), lines);
    report_.rewritten = true;
    report_.size = dst;
    return report_;
}

void trim_file_blocking(std::string_view path, std::uint64_t lines,
                        std::optional<std::chrono::milliseconds> lock_wait_limit, TrimPhases* phases)
{
    Trimmer(path, lines, lock_wait_limit).finish(std::nullopt, phases);
}

TrimReport trim_file_tracking(std::string_view path, std::uint64_t lines, std::uint64_t mark,
                              std::optional<std::chrono::milliseconds> lock_wait_limit)
{
    return Trimmer(path, lines, lock_wait_limit).finish(mark);
}

runtime::Task<void> trim_file(std::string path, std::uint64_t lines,
                              std::optional<std::chrono::milliseconds> lock_wait_limit)
{
    // A named local, not a temporary inside the co_await expression (see io::open_file).
    auto work = [p = std::move(path), lines, lock_wait_limit] { trim_file_blocking(p, lines, lock_wait_limit); };
    co_await runtime::run_blocking(std::move(work));
}

} // namespace zerun_server::tools::files::trim
