#include "tools/files/trim.hpp"

#include <cerrno>
#include <cstring>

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

Error not_regular() { return Error(ErrorKind::invalid_input, "trim path is not a regular file"); }

// Opens the final name without blocking (a FIFO would otherwise wait for a writer, holding the
// lock) and accepts only a regular file: a device would ignore the truncation and have its start
// overwritten.
sys::UniqueFd open_regular(const io::Beneath& at, int flags)
{
    sys::UniqueFd fd;
    try {
        fd = sys::openat(at.dir.get(), at.name, flags | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    } catch (const Error& e) {
        if (e.os_error() == ENXIO) // a FIFO without reader, a socket, a device without driver
            throw not_regular();
        throw io::map_open_error(e.os_error(), "Failed to open file");
    }
    if (!S_ISREG(sys::fstat(fd.get()).st_mode))
        throw not_regular();
    sys::set_status_flags(fd.get(), sys::get_status_flags(fd.get()) & ~O_NONBLOCK);
    return fd;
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

LineScanner::LineScanner(std::uint64_t keep) : keep_(keep == 0 ? 1 : keep), starts_(keep_, 0) {}

std::uint64_t LineScanner::kept_start() const noexcept
{
    if (total_ <= keep_)
        return 0;
    // The oldest kept line sits in the slot that the next line would overwrite.
    return starts_[next_slot_];
}

std::uint64_t LineScanner::validate(const unsigned char* p, std::size_t n, std::uint64_t base)
{
    std::size_t i = 0;
    while (i < n) {
        if (need_ == 0) {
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

void LineScanner::count_lines(const char* p, std::size_t n, std::uint64_t base)
{
    const char* const begin = p;
    const char* const end = p + n;
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!hit)
            break;
        const char* nl = static_cast<const char*>(hit);
        ++total_;
        starts_[next_slot_] = line_start_;
        if (++next_slot_ == starts_.size())
            next_slot_ = 0;
        line_start_ = base + static_cast<std::uint64_t>(nl - begin) + 1;
        p = nl + 1;
    }
}

void LineScanner::record_non_utf8(std::uint64_t at)
{
    // The invalid sequence lies in the current line: no line feed comes between its start and
    // the point the line count has reached.
    non_utf8_ = NonUtf8Position{total_ + 1, at - line_start_ + 1};
}

void LineScanner::feed(std::string_view chunk)
{
    const std::uint64_t base = offset_;
    std::size_t counted = 0;
    if (!non_utf8_) {
        std::uint64_t bad = validate(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), base);
        if (bad != none) {
            if (bad > base) {
                counted = static_cast<std::size_t>(bad - base);
                count_lines(chunk.data(), counted, base);
            }
            record_non_utf8(bad);
        }
    }
    count_lines(chunk.data() + counted, chunk.size() - counted, base + counted);
    offset_ += chunk.size();
}

void LineScanner::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (!non_utf8_ && need_ != 0)
        record_non_utf8(seq_start_);
    if (line_start_ < offset_) {
        ++total_;
        starts_[next_slot_] = line_start_;
        if (++next_slot_ == starts_.size())
            next_slot_ = 0;
    }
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

void trim_file_blocking(std::string_view path, std::uint64_t lines,
                        std::optional<std::chrono::milliseconds> lock_wait_limit)
{
    if (lines > TRIM_MAX_LINES)
        throw Error(ErrorKind::invalid_input,
                    fmt::format("Requested line count exceeds the maximum of {}", TRIM_MAX_LINES));
    validate_trim_path(path);
    lock::FileLock held = lock::acquire_file_lock(fmt::format("{}.lock", path), lock_wait_limit);
    io::Beneath at = io::open_parent_beneath_root(path);

    if (lines == 0) {
        sys::UniqueFd fd = open_regular(at, O_WRONLY);
        sys::ftruncate(fd.get(), 0);
        ZLOG_INFO(TARGET, "{} was shortened to 0 lines", path);
        return;
    }

    sys::UniqueFd in = open_regular(at, O_RDONLY);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    LineScanner scanner(lines);
    std::string buffer(BUFFER_SIZE, '\0');
    while (true) {
        std::size_t n = sys::read_some(in.get(), buffer);
        if (n == 0)
            break;
        scanner.feed(std::string_view(buffer.data(), n));
    }
    scanner.finish();
    if (const auto& bad = scanner.first_non_utf8())
        ZLOG_INFO(TARGET, "{} contains non UTF-8 data at line {} byte {}. Trimming continues in binary mode",
                  path, bad->line, bad->byte);
    if (scanner.total() <= lines) {
        ZLOG_INFO(TARGET, "{} is already shorter than {} lines", path, lines);
        return;
    }

    // The kept lines are moved forward within the same file (same inode, owner and mode), then
    // the file is cut after them. Writing never overtakes reading: the output lies at least the
    // dropped lines' length behind the input. Lines appended meanwhile by writers that take no
    // lock are carried along up to the cut.
    sys::UniqueFd out = open_regular(at, O_WRONLY);
    struct stat read_st = sys::fstat(in.get());
    struct stat write_st = sys::fstat(out.get());
    if (read_st.st_dev != write_st.st_dev || read_st.st_ino != write_st.st_ino)
        throw Error(fmt::format("{} was replaced while it was being trimmed", path));

    LineEndingWriter ending;
    std::string rewritten;
    rewritten.reserve(BUFFER_SIZE + 2);
    std::uint64_t src = scanner.kept_start();
    std::uint64_t dst = 0;
    while (true) {
        std::size_t n = sys::pread_full(in.get(), buffer, src);
        if (n == 0)
            break;
        rewritten.clear();
        ending.process(std::string_view(buffer.data(), n), rewritten);
        sys::pwrite_all(out.get(), rewritten, dst);
        src += n;
        dst += rewritten.size();
    }
    rewritten.clear();
    ending.finish(rewritten);
    sys::pwrite_all(out.get(), rewritten, dst);
    dst += rewritten.size();
    sys::ftruncate(out.get(), static_cast<off_t>(dst));
    ZLOG_INFO(TARGET, "{} was shortened from {} lines to {} lines", path, scanner.total(), lines);
}

runtime::Task<void> trim_file(std::string path, std::uint64_t lines,
                              std::optional<std::chrono::milliseconds> lock_wait_limit)
{
    // A named local, not a temporary inside the co_await expression (see io::open_file).
    auto work = [p = std::move(path), lines, lock_wait_limit] { trim_file_blocking(p, lines, lock_wait_limit); };
    co_await runtime::run_blocking(std::move(work));
}

} // namespace zerun_server::tools::files::trim
