/*
 * Builds names for temporary work files and clears out files left from other days. A name joins
 * the local time, the process id, a process-wide counter and random characters, so two calls in
 * the same nanosecond still differ. The clean-up does not look at those names: it goes by file
 * type and modification date, so a regular file from elsewhere is treated the same. Its system
 * calls block, so the coroutine passes the work to run_blocking and waits for it there.
 */
#include "tools/files/temp.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <random>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "tools/files/dirs.hpp"

namespace zerun_server::tools::files::temp {

namespace {

// Shared by all threads. Relaxed order is enough, as each call only needs a different number and
// no other data is published through it.
std::atomic<std::uint64_t> call_counter{0};

std::string random_alnum(std::size_t count)
{
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded on that thread's first call, so drawing needs no lock.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    // Both bounds are inclusive: 62 characters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        out += alphabet[pick(generator)];
    return out;
}

std::string local_timestamp()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    ::localtime_r(&ts.tv_sec, &local);
    // tm_mon counts from 0 and tm_year from 1900. The zero padding keeps the fields aligned:
    // tm_mon 2 prints as 03, and 42 ns as 000000042.
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:09}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec);
}

} // namespace

std::string unique_temp_path(std::string_view prefix, std::string_view dir)
{
    try {
        dirs::ensure_dir_safe(dir);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to create temporary directory {}", dir));
    }
    std::string stamp = local_timestamp();
    auto pid = static_cast<std::uint32_t>(::getpid());
    std::uint64_t counter = call_counter.fetch_add(1, std::memory_order_relaxed);
    std::string base(dir);
    if (!base.empty() && base.back() != '/')
        base += '/';
    return fmt::format("{}{}.{}.{}.{}.{}.tmp", base, prefix, stamp, pid, counter, random_alnum(12));
}

namespace {

// Compares calendar days, not elapsed time: at 00:01 a file written at 23:59 is two minutes old
// but already belongs to another day. localtime_r need not read the time zone setting itself, so
// the caller runs tzset first.
bool same_local_date(std::time_t a, std::time_t b)
{
    struct tm ta {};
    struct tm tb {};
    if (::localtime_r(&a, &ta) == nullptr || ::localtime_r(&b, &tb) == nullptr)
        return false;
    return ta.tm_year == tb.tm_year && ta.tm_mon == tb.tm_mon && ta.tm_mday == tb.tm_mday;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The clean-up itself, blocking: a directory of short-lived work files, read once.
void cleanup_blocking(const std::string& dir)
{
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT)
            throw Error::os(err);
        dirs::ensure_dir_safe(dir);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        ZLOG_WARN(TEMP_TARGET, "{} is a symlink. Skipping deletion", dir);
        throw Error(ErrorKind::invalid_input, "temporary directory is a symlink");
    }
    // Today once, before the listing: a run across midnight judges every file by one date.
    ::tzset();
    const std::time_t today = std::time(nullptr);
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle)
        throw Error::os(errno);
    const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    std::uint64_t deleted = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared each round because the calls below may leave a value in it.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0)
                throw Error::os(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = prefix + std::string(name);
        struct stat es {};
        // An entry that cannot be examined, for instance because it has just vanished, is passed
        // over and the run goes on.
        if (::lstat(path.c_str(), &es) != 0)
            continue;
        if (S_ISLNK(es.st_mode)) {
            ZLOG_INFO(TEMP_TARGET, "Skipping symlink {}", path);
            continue;
        }
        if (!S_ISREG(es.st_mode))
            continue;
        if (same_local_date(es.st_mtim.tv_sec, today))
            continue;
        if (::unlink(path.c_str()) != 0) {
            const int err = errno;
            // Another run (the command line during the daily task) removed it first: it is gone,
            // which is all this run wanted.
            if (err != ENOENT)
                throw Error::os(err);
        }
        ++deleted;
    }
    if (deleted > 0)
        ZLOG_INFO(TEMP_TARGET, "{} tmp-files deleted", deleted);
}

} // namespace

runtime::Task<void> cleanup_temp_dir(std::string dir)
{
    // Capturing by reference works because dir is a coroutine parameter: it lives in the
    // coroutine's frame, which stays while the co_await is suspended.
    co_await runtime::run_blocking([&dir] { cleanup_blocking(dir); });
}

} // namespace zerun_server::tools::files::temp
