#pragma once
// Installs a capturing log sink for the length of a test.

#include <memory>

#include "log.hpp"

namespace zerun_test {

class LogCapture {
public:
    explicit LogCapture(zerun_server::log::Level max = zerun_server::log::Level::trace)
        : sink_(std::make_shared<zerun_server::log::CaptureSink>(max))
    {
        zerun_server::log::set_sink(sink_, max);
    }
    ~LogCapture() { zerun_server::log::clear_sink(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    zerun_server::log::CaptureSink& operator*() const { return *sink_; }
    zerun_server::log::CaptureSink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<zerun_server::log::CaptureSink> sink_;
};

} // namespace zerun_test
