#include "tools/files/temp.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <random>

#include <unistd.h>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/files/dirs.hpp"

namespace zerun_server::tools::files::temp {

namespace {

std::atomic<std::uint64_t> call_counter{0};

std::string random_alnum(std::size_t count)
{
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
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

} // namespace zerun_server::tools::files::temp
