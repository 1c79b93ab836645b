#pragma once
// A log sink that keeps every record in memory, and its installation for the length of a test.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace zerun_test {

struct Record {
    zerun_server::log::Level level;
    std::string target;
    std::string message;
};

class CaptureSink final : public zerun_server::log::Sink {
public:
    explicit CaptureSink(zerun_server::log::Level max = zerun_server::log::Level::trace) : max_(max) {}
    bool enabled(zerun_server::log::Level level, std::string_view) const override
    {
        return level <= max_ && level != zerun_server::log::Level::off;
    }
    void write(zerun_server::log::Level level, std::string_view target, std::string_view message) override;
    std::vector<Record> records() const;
    // True when a record with exactly this level, target and message was written.
    bool contains(zerun_server::log::Level level, std::string_view target, std::string_view message) const;
    // True when a record's message contains the text.
    bool contains_text(std::string_view text) const;
    void clear();

private:
    zerun_server::log::Level max_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

class LogCapture {
public:
    explicit LogCapture(zerun_server::log::Level max = zerun_server::log::Level::trace)
        : sink_(std::make_shared<CaptureSink>(max))
    {
        zerun_server::log::set_sink(sink_, max);
    }
    ~LogCapture() { zerun_server::log::clear_sink(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    CaptureSink& operator*() const { return *sink_; }
    CaptureSink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

} // namespace zerun_test
