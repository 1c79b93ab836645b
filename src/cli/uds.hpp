#pragma once
// The client side of the service socket: one HTTP/1 POST of a JSON body on a Unix stream socket,
// each stage under its own time budget, every way the exchange can fail turned into a short
// message for the operator.

#include <chrono>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::cli::uds {

// Each budget is measured from the start of its own stage.
struct UdsBudgets {
    std::chrono::milliseconds connect{5000};       // "Timed out connecting to the service socket"
    std::chrono::milliseconds handshake{5000};     // "Timed out during HTTP handshake"
    std::chrono::milliseconds response_head{10000}; // sending until the answer's head has arrived
    std::chrono::milliseconds response_body{10000}; // reading the whole answer body
};

struct UdsAnswer {
    unsigned status = 0;
    std::string body; // the bytes as received
};

// Connects to the socket at `socket_path`, sends POST `route` with content-type application/json
// and the JSON text as its body, and collects the answer. Throws Error with the operator's
// message for every failure.
runtime::Task<UdsAnswer> post_json(std::string socket_path, std::string route, std::string json,
                                   UdsBudgets budgets = {});

// Whether the text tells that the peer closed the connection before an answer was complete.
bool is_connection_closed_error(std::string_view text);

// True only when the path (a final symbolic link not followed) does not exist.
bool path_missing(const std::string& path);

// The standard reason phrase of a status code, "<unknown status code>" for a number without one.
std::string_view status_reason(unsigned status);

} // namespace zerun_server::cli::uds
