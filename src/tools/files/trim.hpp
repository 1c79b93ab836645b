#pragma once
// Shortening a text file (typically a log) to its last N lines, in place and under the file's
// lock "{path}.lock": the inode, owner, group and mode stay. Memory is bounded by N (one offset per
// kept line), not by the size of the file or the length of its lines.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "runtime.hpp"
#include "tools/files/io.hpp"
#include "tools/files/lock.hpp"
#include "tools/sys.hpp"

namespace zerun_server::tools::files::trim {

// Lines a trim keeps when the caller names no count, and the most it may keep.
inline constexpr std::uint64_t TRIM_DEFAULT_LINES = 10000;
inline constexpr std::uint64_t TRIM_MAX_LINES = 100000;

// The path rule every caller applies: absolute, without "." or ".." components.
void validate_trim_path(std::string_view path);

// Where one trim's time went (for the benchmarks): waiting for the lock and opening, reading
// the whole file once (scan), moving the kept lines forward (copy), cutting the file (truncate).
struct TrimPhases {
    std::chrono::nanoseconds lock{0}, scan{0}, copy{0}, truncate{0};
};

// Keeps the last `lines` lines of the file. Every line of a rewritten file ends with a single
// line feed (a CR LF pair becomes LF, a last line without one gets it); a file with `lines` lines
// or fewer is left untouched, and 0 empties the file. Only regular files are trimmed.
// Blocks: it waits for the lock and reads the whole file. lock_wait_limit bounds the wait for the
// lock (unbounded when not given).
void trim_file_blocking(std::string_view path, std::uint64_t lines,
                        std::optional<std::chrono::milliseconds> lock_wait_limit = std::nullopt,
                        TrimPhases* phases = nullptr);

// trim_file_blocking on the blocking pool, so neither the lock wait nor the file work holds an
// asynchronous worker.
runtime::Task<void> trim_file(std::string path, std::uint64_t lines,
                              std::optional<std::chrono::milliseconds> lock_wait_limit = std::nullopt);

// What a trim did, for a caller that keeps a read position in the file (a scanner with a cursor).
struct TrimReport {
    dev_t device = 0;         // the file that was trimmed (the path may name another one now)
    ino_t inode = 0;
    bool rewritten = false;   // false: the file had no more lines than asked and was left alone
    std::uint64_t size = 0;   // its size when the trim finished
    // Where the file offset `mark` given to the trim lies afterwards: the number of bytes now in
    // the file that came from before the mark (0 when the kept lines all begin at or after it).
    // None when the file no longer reached the mark: it was cut or replaced in between, and its
    // bytes are not the ones the mark counted.
    std::optional<std::uint64_t> mark_after;
};

// trim_file_blocking that also follows the file offset `mark` through the rewrite.
TrimReport trim_file_tracking(std::string_view path, std::uint64_t lines, std::uint64_t mark,
                              std::optional<std::chrono::milliseconds> lock_wait_limit = std::nullopt);

// Where the first byte that is not valid UTF-8 sits: its line (from 1) and its byte within the
// line (from 1, the line ending removed).
struct NonUtf8Position {
    std::uint64_t line = 0;
    std::uint64_t byte = 0;
    bool operator==(const NonUtf8Position&) const = default;
};

// The line splitter of the trim: fed the file's bytes in consecutive chunks of any size, it counts
// the lines, finds where the last `keep` lines begin and where the first non-UTF-8 byte is. A line
// ends after a line feed; bytes after the last line feed form one more line.
//
// Line feeds are counted chunk by chunk; only the chunks that may hold the line feed before the
// first kept line are remembered (at most keep + 1 of them), and kept_start reads that one chunk
// again to find the exact offset. So memory follows `keep`, not the file.
class LineScanner {
public:
    // Gives the bytes of the scanned data at an offset (a range fed earlier as one chunk).
    using ReadAt = std::function<std::string_view(std::uint64_t offset, std::size_t length)>;

    explicit LineScanner(std::uint64_t keep); // keep >= 1
    void feed(std::string_view chunk);
    void finish();

    std::uint64_t total() const noexcept { return total_; }
    std::uint64_t size() const noexcept { return offset_; }
    // Offset of the first of the last `keep` lines (0 when there are no more lines than that);
    // none when the bytes read back no longer hold the line feed found during the scan.
    std::optional<std::uint64_t> kept_start(const ReadAt& read_at) const;
    const std::optional<NonUtf8Position>& first_non_utf8() const noexcept { return non_utf8_; }

private:
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    struct Chunk {
        std::uint64_t offset;
        std::size_t length;
        std::uint64_t feeds_before; // line feeds before this chunk
        std::uint64_t feeds;        // line feeds inside it
    };
    // Validates bytes as one UTF-8 stream; gives the absolute offset where the first invalid
    // sequence starts, or none.
    std::uint64_t validate(const unsigned char* p, std::size_t n, std::uint64_t base);

    std::uint64_t keep_;
    std::deque<Chunk> chunks_;
    std::uint64_t feeds_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t line_start_ = 0; // start of the line not yet ended by a line feed
    std::optional<NonUtf8Position> non_utf8_;
    // UTF-8 state between chunks.
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
    std::uint64_t seq_start_ = 0;
    bool finished_ = false;
};

// Rewrites the kept lines' bytes chunk by chunk with each line ending as one line feed: CR LF
// becomes LF, and finish() ends a last line that has no line feed with one.
class LineEndingWriter {
public:
    // Appends the rewritten form of chunk to out (a CR at the chunk's end waits for the next one).
    void process(std::string_view chunk, std::string& out);
    void finish(std::string& out);
    // A carriage return that ended the last chunk, not yet written (the next byte decides).
    bool pending_cr() const noexcept { return pending_cr_; }

private:
    bool pending_cr_ = false;
    bool any_ = false;
    char last_ = '\n';
};

// A trim in two steps, for a caller that reads the file from its start anyway (a scanner): the
// constructor takes the lock and opens the file; the caller may feed the file's bytes, in order
// from offset 0, as it reads them; finish() reads whatever was not fed (all of it, or what was
// written since) and trims. The lock is held until the value ends, so no other trim rewrites the
// file between the caller's read and finish(). The caller feeds only bytes of the file opened
// here (compare device() and inode() with its own). Blocks, as trim_file_blocking.
class Trimmer {
public:
    Trimmer(std::string_view path, std::uint64_t lines,
            std::optional<std::chrono::milliseconds> lock_wait_limit = std::nullopt);

    dev_t device() const noexcept { return report_.device; }
    ino_t inode() const noexcept { return report_.inode; }
    void feed(std::string_view chunk);
    // mark: a file offset to follow through the rewrite (TrimReport::mark_after).
    TrimReport finish(std::optional<std::uint64_t> mark, TrimPhases* phases = nullptr);

private:
    std::chrono::steady_clock::time_point started_;
    std::chrono::nanoseconds opened_in_{0}; // the lock wait and the open
    std::string path_;
    std::uint64_t lines_;
    lock::FileLock held_;
    io::Beneath at_;
    sys::UniqueFd in_;
    LineScanner scanner_;
    TrimReport report_;
};

} // namespace zerun_server::tools::files::trim

namespace zerun_server::tools::files {
using trim::TRIM_DEFAULT_LINES;
using trim::TRIM_MAX_LINES;
using trim::trim_file;
using trim::trim_file_blocking;
using trim::trim_file_tracking;
using trim::Trimmer;
using trim::TrimReport;
using trim::validate_trim_path;
} // namespace zerun_server::tools::files
