/*
 * Keeps the newest bytes of a stream in a ring that grows on demand up to a fixed limit. A push
 * drops the oldest bytes, enlarges the buffer if needed, then copies the new ones in behind the
 * rest; reading unrolls the ring into a string. Both rely on size_ never exceeding buf_.size().
 */
#include "tools/command/capture.hpp"

#include <algorithm>
#include <cstring>

namespace zerun_server::tools::command {

CapturedOutput::CapturedOutput(std::size_t limit) : limit_(limit) {}

void CapturedOutput::push(std::string_view bytes)
{
    if (bytes.empty() || limit_ == 0) {
        if (!bytes.empty())
            truncated_ = true;
        return;
    }
    if (bytes.size() >= limit_) {
        // The chunk alone fills the ring: only its tail survives.
        if (size_ > 0 || bytes.size() > limit_)
            truncated_ = true;
        buf_.assign(bytes.end() - static_cast<std::ptrdiff_t>(limit_), bytes.end());
        head_ = 0;
        size_ = limit_;
        return;
    }
    if (size_ + bytes.size() > limit_) {
        // With limit 10, 8 bytes held and 5 arriving, drop is 3. It stays below size_, since a
        // chunk as large as the limit has returned above.
        std::size_t drop = size_ + bytes.size() - limit_;
        head_ = buf_.empty() ? 0 : (head_ + drop) % buf_.size();
        size_ -= drop;
        truncated_ = true;
    }
    if (size_ + bytes.size() > buf_.size()) {
        // Grow (only while below the limit), laying the retained bytes out from index 0.
        std::size_t cap = std::min(limit_, std::max({buf_.size() * 2, size_ + bytes.size(), INITIAL_RING_CAPACITY}));
        std::vector<char> grown(cap);
        for (std::size_t i = 0; i < size_; ++i)
            grown[i] = buf_[(head_ + i) % buf_.size()];
        buf_.swap(grown);
        head_ = 0;
    }
    // The buffer is not empty here, so the modulo is defined; what does not fit before its end
    // wraps to index 0.
    std::size_t tail = (head_ + size_) % buf_.size();
    std::size_t first = std::min(bytes.size(), buf_.size() - tail);
    std::memcpy(buf_.data() + tail, bytes.data(), first);
    std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
}

std::string CapturedOutput::bytes() const
{
    std::string out;
    out.reserve(size_);
    if (size_ == 0)
        return out;
    std::size_t first = std::min(size_, buf_.size() - head_);
    out.append(buf_.data() + head_, first);
    out.append(buf_.data(), size_ - first);
    return out;
}

} // namespace zerun_server::tools::command
