#include "tools/analyser/mod.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "tools/files/io.hpp"
#include "tools/files/lock.hpp"
#include "tools/files/trim.hpp"
#include "tools/sys.hpp"

namespace zerun_server::tools::analyser {

namespace {

// Large enough that a big first scan costs few system calls; memory stays at a few buffers.
constexpr std::size_t READ_BUFFER = 64 * 1024;
// Matches are kept until the read is done, so a read that fails appends nothing; past this much
// they are written out early, to keep memory bounded.
constexpr std::size_t RECORD_FLUSH_LIMIT = 1024 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Error read_error(const Error& cause) { return cause.context("Failed to read MySQL log"); }

// The record file: opened (append, created 0600, no symbolic link followed, refused when someone
// else owns it) only once there is something to write.
class AccessRecord {
public:
    AccessRecord(std::string_view path, int log_fd) : path_(path), log_fd_(log_fd) {}

    void add(const reader::MatchedLine& line)
    {
        any_ = true;
        if (line.bytes) {
            std::optional<std::uint64_t> bad;
            pending_ += reader::record_form(*line.bytes, &bad);
            note_invalid(line.offset, bad);
        } else {
            add_from_file(line.offset, line.length);
        }
        if (pending_.size() >= RECORD_FLUSH_LIMIT)
            flush();
    }

    void close() { flush(); }
    bool any() const noexcept { return any_; }
    const std::optional<std::uint64_t>& first_invalid() const noexcept { return first_invalid_; }

private:
    void note_invalid(std::uint64_t line_offset, const std::optional<std::uint64_t>& bad)
    {
        if (bad && !first_invalid_)
            first_invalid_ = line_offset + *bad;
    }

    // Reads [offset, offset + length) of the log in pieces, handing each to f.
    template <class F>
    void read_back(std::uint64_t offset, std::uint64_t length, F&& f)
    {
        if (buffer_.empty())
            buffer_.resize(READ_BUFFER);
        while (length > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length));
            std::size_t n = 0;
            try {
                n = sys::pread_full(log_fd_, std::span(buffer_.data(), want), offset);
            } catch (const Error& e) {
                throw read_error(e);
            }
            if (n < want)
                throw read_error(Error(ErrorKind::invalid_data, "failed to fill whole buffer"));
            f(std::string_view(buffer_.data(), n));
            offset += n;
            length -= n;
        }
    }

    // A line too long to be held: read twice from the log, once to find where its trailing white
    // space begins and once to write it, so memory stays at one buffer whatever its length.
    void add_from_file(std::uint64_t offset, std::uint64_t length)
    {
        reader::LossyUtf8 measure;
        read_back(offset, length, [&measure](std::string_view piece) { measure.feed(piece, nullptr); });
        measure.finish(nullptr);
        reader::LossyUtf8 write;
        read_back(offset, measure.content_end(), [this, &write](std::string_view piece) {
            write.feed(piece, &pending_);
            if (pending_.size() >= RECORD_FLUSH_LIMIT)
                flush();
        });
        write.finish(&pending_);
        pending_ += '\n';
        note_invalid(offset, measure.first_invalid());
    }

    void flush()
    {
        if (pending_.empty())
            return;
        try {
            if (!fd_)
                fd_ = files::open_owned_beneath_root(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
            sys::write_all(fd_.get(), pending_);
        } catch (const Error& e) {
            throw e.context("Failed to append access log");
        }
        pending_.clear();
    }

    std::string_view path_;
    int log_fd_;
    sys::UniqueFd fd_;
    std::string pending_;
    std::string buffer_;
    bool any_ = false;
    std::optional<std::uint64_t> first_invalid_;
};

bool is_symlink(std::string_view path)
{
    try {
        return S_ISLNK(sys::lstat(std::string(path)).st_mode);
    } catch (const Error&) {
        return false; // the open that follows decides
    }
}

// Whether the path names another file than the one opened (a failed query says no: the trim
// decides).
bool replaced_since(std::string_view path, const struct stat& opened)
{
    try {
        struct stat now = sys::lstat(std::string(path));
        return now.st_dev != opened.st_dev || now.st_ino != opened.st_ino;
    } catch (const Error&) {
        return false;
    }
}

Error symlink_error() { return Error(ErrorKind::invalid_input, "MySQL log file is a symlink"); }

} // namespace

void analyse_mysql_log_blocking(std::string_view log_path, std::string_view record_path,
                                std::string_view cursor_path)
{
    if (is_symlink(log_path))
        throw symlink_error();
    sys::UniqueFd log;
    try {
        log = files::open_beneath_root(log_path, O_RDONLY, 0);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::not_found)
            return; // no MySQL here: nothing to scan, nothing to touch
        throw e.context("Failed to open MySQL log");
    }

    cursor::prepare_cursor_directory(cursor_path);
    files::FileLock held = [cursor_path] {
        try {
            return files::acquire_owned_file_lock(fmt::format("{}.lock", cursor_path));
        } catch (const Error& e) {
            throw e.context("Failed to acquire MySQL log lock");
        }
    }();

    struct stat opened {};
    try {
        opened = sys::fstat(log.get());
    } catch (const Error& e) {
        throw e.context("Failed to read MySQL log metadata");
    }
    const std::uint64_t offset = cursor_resume_offset(read_mysql_cursor(cursor_path), opened);
    if (::lseek(log.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        throw Error::os(errno).context("Failed to seek MySQL log");

    // The trim's lock is taken before the read and held to the end of the trim, so the trim can
    // count lines in the bytes read here instead of reading the log once more, and no other trim
    // rewrites the log in between. A failure to begin the trim is handled where the trim fails.
    std::optional<files::Trimmer> trimmer;
    std::optional<Error> trim_failure;
    try {
        trimmer.emplace(log_path, MYSQL_LOG_KEEP_LINES);
    } catch (const Error& e) {
        trim_failure = e;
    }
    const bool share = trimmer && trimmer->device() == opened.st_dev && trimmer->inode() == opened.st_ino;

    std::string buffer(READ_BUFFER, '\0');
    auto read_some = [&log, &buffer] {
        try {
            return sys::read_some(log.get(), buffer);
        } catch (const Error& e) {
            throw read_error(e);
        }
    };
    if (share && offset > 0) {
        // The trim needs the lines before the cursor too (a short head: the log was trimmed).
        for (std::uint64_t at = 0; at < offset;) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offset - at));
            std::size_t n = 0;
            try {
                n = sys::pread_full(log.get(), std::span(buffer.data(), want), at);
            } catch (const Error& e) {
                throw read_error(e);
            }
            if (n < want)
                throw read_error(Error(ErrorKind::invalid_data, "failed to fill whole buffer"));
            trimmer->feed(std::string_view(buffer.data(), n));
            at += n;
        }
    }

    // Only the matches are looked at closely; everything else passes through the search alone.
    AccessRecord record(record_path, log.get());
    reader::LineMatcher matcher(ACCESS_DENIED_PATTERN, offset,
                                [&record](const reader::MatchedLine& line) { record.add(line); });
    std::uint64_t read = 0;
    while (std::size_t n = read_some()) {
        read = saturating_add(read, n);
        std::string_view chunk(buffer.data(), n);
        matcher.feed(chunk);
        if (share)
            trimmer->feed(chunk);
    }
    matcher.finish();
    std::string().swap(buffer);
    record.close();
    if (record.any()) {
        if (const auto& bad = record.first_invalid())
            ZLOG_WARN(ANALYSER_TARGET, "Replaced invalid UTF-8 in {} at byte {}", log_path, *bad);
        ZLOG_WARN(ANALYSER_TARGET, "Unauthorised access detected");
    }
    const std::uint64_t end = saturating_add(offset, read);

    files::TrimReport trimmed;
    try {
        if (trim_failure)
            throw *trim_failure;
        if (share && !replaced_since(log_path, opened)) {
            trimmed = trimmer->finish(end);
        } else {
            // Rotated meanwhile: the file now at the path is trimmed on its own.
            trimmer.reset();
            trimmed = files::trim_file_tracking(log_path, MYSQL_LOG_KEEP_LINES, end);
        }
    } catch (const Error& e) {
        // The lines read are recorded: the next scan must not report them again.
        write_mysql_cursor_blocking(cursor_path, opened.st_ino, end);
        throw e.context("Failed to trim MySQL log file");
    }
    trimmer.reset();
    struct stat now {};
    try {
        now = sys::lstat(std::string(log_path));
    } catch (const Error& e) {
        throw e.context("Failed to read MySQL log metadata after trimming");
    }
    if (S_ISLNK(now.st_mode))
        throw symlink_error();
    // The next scan starts at the first byte this one did not read: where the trim moved the end
    // of the read to, the start when the trim kept only unread lines, and the start of a file that
    // is not the one read (rotated between the open and the trim).
    const bool same_file = now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
                           trimmed.device == opened.st_dev && trimmed.inode == opened.st_ino;
    const std::uint64_t next = same_file ? trimmed.mark_after.value_or(0) : 0;
    write_mysql_cursor_blocking(cursor_path, now.st_ino, next);
}

runtime::Task<void> analyse_mysql_log(std::string log_path, std::string record_path, std::string cursor_path)
{
    auto work = [&log_path, &record_path, &cursor_path] {
        analyse_mysql_log_blocking(log_path, record_path, cursor_path);
    };
    co_await runtime::run_blocking(std::move(work));
}

} // namespace zerun_server::tools::analyser
