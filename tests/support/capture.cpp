/*
 * Keeps log records in memory for tests to query. write() and the readers take the same mutex, so
 * a test may look while other threads still log.
 */
#include "support/capture.hpp"

#include <algorithm>

namespace zerun_test {

void CaptureSink::write(zerun_server::log::Level level, std::string_view target, std::string_view message)
{
    std::lock_guard lock(mutex_);
    // Copies the views, whose text may be gone after the call.
    records_.push_back(Record{level, std::string(target), std::string(message)});
}

// Returns a copy, so callers can loop over it without holding the lock.
std::vector<Record> CaptureSink::records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

bool CaptureSink::contains(zerun_server::log::Level level, std::string_view target, std::string_view message) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
        return r.level == level && r.target == target && r.message == message;
    });
}

// Finds part of a message at any level or target, unlike contains().
bool CaptureSink::contains_text(std::string_view text) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

void CaptureSink::clear()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

} // namespace zerun_test
