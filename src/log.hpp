#pragma once
// The logging facade: levels, a target per record (the module path of the code that writes it)
// and record macros that form a record only when its level is enabled. The program logger
// (tools::logger) is one sink behind it; tests install a capturing sink.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zerun_server::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (and "OFF").
std::string_view level_name(Level level);

class Sink {
public:
    virtual ~Sink() = default;
    // Whether a record of this level and target would be written (the message filter, if any,
    // is applied by write).
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
    virtual void flush() {}
};

namespace detail {
extern std::atomic<std::uint8_t> max_level;
extern std::atomic<Sink*> sink;
} // namespace detail

// Cheap first test, before any record is formed: no sink accepts anything above max_level.
inline bool level_possible(Level level) noexcept
{
    return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
void flush();

// Installs the process's sink; max_level is the highest level it can accept. The sink is kept
// alive for the rest of the process, since other threads may still hold it.
void set_sink(std::shared_ptr<Sink> sink, Level max_level);
// Removes the sink: every record is discarded afterwards.
void clear_sink();

// A sink that keeps every record, for tests.
} // namespace zerun_server::log

#define ZLOG(level_, target_, ...)                                                                 \
    do {                                                                                           \
        const ::zerun_server::log::Level zlog_level_ = (level_);                                   \
        if (::zerun_server::log::level_possible(zlog_level_) &&                                    \
            ::zerun_server::log::enabled(zlog_level_, (target_)))                                  \
            ::zerun_server::log::write(zlog_level_, (target_), ::fmt::format(__VA_ARGS__));        \
    } while (0)

#define ZLOG_ERROR(target_, ...) ZLOG(::zerun_server::log::Level::error, target_, __VA_ARGS__)
#define ZLOG_WARN(target_, ...) ZLOG(::zerun_server::log::Level::warn, target_, __VA_ARGS__)
#define ZLOG_INFO(target_, ...) ZLOG(::zerun_server::log::Level::info, target_, __VA_ARGS__)
#define ZLOG_DEBUG(target_, ...) ZLOG(::zerun_server::log::Level::debug, target_, __VA_ARGS__)
#define ZLOG_TRACE(target_, ...) ZLOG(::zerun_server::log::Level::trace, target_, __VA_ARGS__)
