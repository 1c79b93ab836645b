#pragma once
// What one output reader keeps of a stream: the newest bytes in a ring of bounded size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zerun_server::tools::command {

inline constexpr std::size_t OUTPUT_CAPTURE_LIMIT = 262144;
inline constexpr std::size_t CAPTURE_CHUNK = 8192;
inline constexpr std::size_t INITIAL_RING_CAPACITY = OUTPUT_CAPTURE_LIMIT < 1024 ? OUTPUT_CAPTURE_LIMIT : 1024;

class CapturedOutput {
public:
    explicit CapturedOutput(std::size_t limit = OUTPUT_CAPTURE_LIMIT);
    // Appends bytes, first dropping from the front what no longer fits within the limit.
    void push(std::string_view bytes);
    // The retained bytes, oldest first.
    std::string bytes() const;
    // The number of retained bytes: the size reported for a stream.
    std::size_t size() const { return size_; }
    std::size_t limit() const { return limit_; }
    bool truncated() const { return truncated_; }
    std::size_t capacity() const { return buf_.size(); }

private:
    std::vector<char> buf_;
    std::size_t head_ = 0; // index of the oldest byte
    std::size_t size_ = 0;
    std::size_t limit_;
    bool truncated_ = false;
};

} // namespace zerun_server::tools::command
