#pragma once
// The records that travel over the service socket: the log entry a client posts, the status the
// service confirms with, and the envelope of every answer the service writes itself. Bodies are
// compact JSON with the keys in the order written below.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zerun_server::service::api {

struct LogEntryRequest {
    std::string level;
    std::string caller;
    std::string message;
};

struct LogEntryStatus {
    bool recorded = false;
};

template <class T>
struct ApiResponse {
    bool success = false;
    std::optional<std::string> message;
    std::optional<T> data;
};

// {"level":…,"caller":…,"message":…}
std::string to_json(const LogEntryRequest& request);
// {"success":…,"message":…|null,"data":{"recorded":…}|null}
std::string to_json(const ApiResponse<LogEntryStatus>& response);

// Deeper nesting than this is refused as unreadable, also inside keys that are otherwise ignored.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

// Why a body could not be read as a LogEntryRequest: not JSON at all (syntax), or JSON of the
// wrong shape (data). `path` names the failing key ("level", "[1]"), empty when the failure is
// about the whole value.
class JsonBodyError : public Error {
public:
    enum class Kind { syntax, data };
    JsonBodyError(Kind kind, std::string path, std::string detail);
    Kind body_kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string path_;
    std::string detail_;
};

// Reads a LogEntryRequest from a complete body: an object with the string keys level, caller and
// message (other keys ignored, a key given twice refused) or an array of exactly those three
// strings in that order. Throws JsonBodyError.
LogEntryRequest extract_log_entry_json(std::string_view body);

// Reads the answer to POST /log: `success` required, `message` and `data` missing or null meaning
// absent, a present `data` needing its boolean `recorded`; other keys ignored. Throws Error with
// the decoder's message.
ApiResponse<LogEntryStatus> decode_log_response(std::string_view body);

} // namespace zerun_server::service::api
