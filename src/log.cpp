/*
 * Holds the one active log sink and passes records to it. Logging threads read the sink pointer
 * and the level limit as atomics, without a lock; set_sink and clear_sink change both under a
 * mutex. With no sink set, records are dropped.
 */
#include "log.hpp"

#include <algorithm>

namespace zerun_server::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};
std::atomic<Sink*> sink{nullptr};
} // namespace detail

namespace {
std::mutex keep_alive_mutex;
std::vector<std::shared_ptr<Sink>>& kept_sinks()
{
    // Never deleted, so the sinks outlive static destruction and threads still logging at exit.
    static auto* sinks = new std::vector<std::shared_ptr<Sink>>();
    return *sinks;
}
} // namespace

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::off:
        return "OFF";
    case Level::error:
        return "ERROR";
    case Level::warn:
        return "WARN";
    case Level::info:
        return "INFO";
    case Level::debug:
        return "DEBUG";
    case Level::trace:
        return "TRACE";
    }
    return "OFF";
}

bool enabled(Level level, std::string_view target)
{
    Sink* s = detail::sink.load(std::memory_order_acquire);
    // off passes level_possible even at limit 0, since 0 <= 0, so it is turned away here.
    return s != nullptr && level != Level::off && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message)
{
    if (Sink* s = detail::sink.load(std::memory_order_acquire))
        s->write(level, target, message);
}

void flush()
{
    if (Sink* s = detail::sink.load(std::memory_order_acquire))
        s->flush();
}

void set_sink(std::shared_ptr<Sink> sink, Level max_level)
{
    std::lock_guard lock(keep_alive_mutex);
    Sink* raw = sink.get();
    kept_sinks().push_back(std::move(sink));
    detail::max_level.store(0, std::memory_order_relaxed);
    // Pairs with the acquire loads, so a thread that sees the pointer sees the finished sink.
    detail::sink.store(raw, std::memory_order_release);
    detail::max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_relaxed);
}

void clear_sink()
{
    std::lock_guard lock(keep_alive_mutex);
    detail::max_level.store(0, std::memory_order_relaxed);
    detail::sink.store(nullptr, std::memory_order_release);
}

} // namespace zerun_server::log
