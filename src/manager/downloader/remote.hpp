#pragma once
// Small texts from the management server (the version and mode lookups of managed files): the
// whole answer in memory, at most 64 KiB, as UTF-8 text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "manager/downloader/download.hpp"
#include "runtime.hpp"
#include "tools/http.hpp"

namespace zerun_server::manager::downloader::remote {

inline constexpr std::uint64_t REMOTE_TEXT_LIMIT = 65536;

// Collects one answer's body under the limit. The status is not examined here.
class RemoteText {
public:
    // The final address must be https; an announced length may not exceed the limit.
    void on_head(const tools::http::Response& head);
    void on_chunk(std::string_view chunk);
    // The text ("Response text was not valid UTF-8" when it is not).
    std::string finish() &&;

private:
    std::string body_;
};

// Sends the request and gives the answer's body as text. check_status is the caller's test of the
// answer's head (its status), run before this operation's own checks; send_context names a failure
// to send or to receive the head.
runtime::Task<std::string> fetch_remote_metadata(download::PreparedRequest request, std::string send_context,
                                                 std::function<void(const tools::http::Response&)> check_status);

} // namespace zerun_server::manager::downloader::remote
