#pragma once
// The service's socket API: a router of exact (method, path) routes whose handlers take a JSON
// body, the one route POST /log, and the HTTP/1 server that serves a router on a bound Unix
// listener. What the server itself rejects (unknown path, wrong method, wrong media type, a body
// it cannot read or that is too large) it answers with plain text before any handler runs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "service/api/records.hpp"
#include "tools/sys.hpp"

namespace zerun_server::service::api {

// The largest request body the server reads: 2 MiB, exactly this many bytes are still accepted.
inline constexpr std::size_t REQUEST_BODY_LIMIT = 2097152;

// Everything of a request that is not body data (the head, chunk-size lines with their
// extensions, trailers) together: past this the request is refused with 400 and the connection
// closed, so a line that never ends cannot grow the service's memory.
inline constexpr std::size_t REQUEST_FRAMING_LIMIT = 65536;
// A connection whose request head is not complete this long after the connection was accepted, or
// after the first byte of a following request, is closed. A connection that sends nothing between
// two requests may stay open.
inline constexpr std::chrono::milliseconds REQUEST_HEAD_TIMEOUT{30000};
// Connections served at once at most, whatever the descriptor limit allows: bounds the memory
// that idle connections can tie up.
inline constexpr std::size_t MAX_CONNECTIONS = 4096;

struct ServerLimits {
    std::chrono::milliseconds head_timeout = REQUEST_HEAD_TIMEOUT;
    // Open connections at most; 0: from the descriptor limit (leaving a reserve for the service's
    // own files and child processes), never more than MAX_CONNECTIONS. At the limit, the
    // connections that wait for their peer longest are closed to make room for new ones.
    std::size_t max_connections = 0;
};

// One answer: status, media type (empty for no Content-Type header) and body.
struct ApiAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};

// A handler gets the complete body of a request that passed the server's checks.
using BodyHandler = std::function<ApiAnswer(std::string_view body)>;

struct Route {
    std::string method;
    std::string path;
    BodyHandler handler;
};

class Router {
public:
    Router& route(std::string method, std::string path, BodyHandler handler);

    enum class Outcome { found, not_found, method_not_allowed };
    struct Match {
        Outcome outcome = Outcome::not_found;
        const Route* route = nullptr;
        std::string allow; // methods of the path, for 405
    };
    // By the exact method and the exact (undecoded) path of the request target.
    Match match(std::string_view method, std::string_view target) const;

private:
    std::vector<Route> routes_;
};

// The path of a request target in origin form ("/log?x") or absolute form
// ("http://localhost/log"); nothing for the asterisk and authority forms or text that is no URI.
std::optional<std::string> request_target_path(std::string_view target);

// application/json or application/<anything>+json, parameters allowed, case-insensitive.
bool is_json_content_type(std::string_view value);

// The answer to a body that was read: the handler's answer, or 400 for text that is not JSON and
// 422 for JSON of the wrong shape, naming the failing key.
ApiAnswer json_rejection(const JsonBodyError& e);

// POST /log: the entry goes to the program log, the answer confirms it.
ApiAnswer handle_log_entry(const LogEntryRequest& entry);

// The router of the service: POST "/log" and nothing else.
Router build_api_router();

// Serves the router on a listening Unix stream socket (the descriptor is taken over): each
// connection in a task of its own, requests on one connection one after the other. A failed
// accept never ends the loop; it returns only if the listener itself breaks (by throwing).
runtime::Task<void> serve_router(tools::sys::UniqueFd listener, Router router, ServerLimits limits = {});

// The number of connections served at once under the process's descriptor limit.
std::size_t connection_limit_for(std::size_t descriptor_limit);

} // namespace zerun_server::service::api
