#pragma once
// HTTPS clients on libcurl. A Client carries its settings (time limits, user agent, redirect
// rule, trust store) and a connection pool shared by every request sent through it, from any
// thread. Only https is ever spoken. Redirects are never followed by libcurl itself: the client
// asks its redirect rule about each one, so a refused redirect comes back to the caller as the
// response (its 3xx status and Location header), not as an error.
//
// shared_http_client() is the process-wide client with the standard limits and the same-origin
// redirect rule; other users build clients of their own with other settings.
//
// Requests are blocking (run them on the blocking pool, or use send_async). The response head
// is handed to the caller's handler before any of the body, and the body is streamed to it in
// chunks, so a caller can refuse a status or enforce a size limit while reading: an exception
// thrown by a handler aborts the request and is rethrown unchanged by send().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "runtime.hpp"

namespace zerun_server::tools::http {

enum class RedirectAction { follow, stop };

// Decides one redirect: the new address and the addresses requested so far for this request,
// the first request first and the one that just answered with the redirect last.
using RedirectPolicy =
    std::function<RedirectAction(const boost::urls::url_view& next, const std::vector<boost::urls::url>& chain)>;

struct ClientSettings {
    // Limit for establishing a connection (TCP and TLS handshake) of each hop; none: libcurl's
    // default of 300 s.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // One deadline for a whole request, redirects and the complete body included; none: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Sent as User-Agent when not empty; empty: no User-Agent header.
    std::string user_agent;
    // Redirects followed at most for one request; one more that the rule would follow fails the
    // request with "too many redirects".
    unsigned max_redirects = 10;
    // The redirect rule; empty: follow every redirect to https.
    RedirectPolicy redirect_policy;
    // A PEM bundle to trust instead of the system's trust store. Empty (always, in the program
    // itself): the system's store.
    std::string ca_file;
};

struct BasicAuth {
    std::string user;
    std::string password;
};

struct Request {
    std::string method = "GET"; // "HEAD" asks for the head only
    std::string url = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<BasicAuth> basic_auth = {};
};

struct Response {
    long status = 0;
    // The address that gave this response (after the redirects that were followed).
    std::string url;
    // Header fields as received, in order, names as sent by the server.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header field of that name (compared without regard to ASCII case).
    std::optional<std::string> header(std::string_view name) const;
    // Content-Length, when announced and a valid number.
    std::optional<std::uint64_t> content_length() const;
};

// What the caller does with the final response. Either function may throw to abort the request.
struct ResponseHandler {
    std::function<void(const Response& head)> on_head;
    std::function<void(std::string_view chunk)> on_body;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    struct Private;
    // Throws "Failed to build HTTP client" with the reason as cause.
    static std::shared_ptr<Client> build(ClientSettings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientSettings& settings() const;

    // Sends the request, following redirects as the rule allows; gives the final response's
    // head after its body has been handed to the handler. A failure to connect, a TLS failure,
    // a time limit or a broken transfer throws "Request to {url} failed" with libcurl's reason
    // as cause; a handler's exception is rethrown as it is. Whether such a failure came before
    // the response head or while the body was read, the caller tells from whether on_head ran.
    Response send(const Request& request, const ResponseHandler& handler = {}) const;
    // The same on the blocking pool. The handler's functions run on a blocking-pool thread.
    runtime::Task<Response> send_async(Request request, ResponseHandler handler = {}) const;

    explicit Client(std::unique_ptr<Private> p);

private:
    std::unique_ptr<Private> p_;
};

// The connection, total and redirect limits of the process-wide client.
inline constexpr std::chrono::milliseconds SHARED_CONNECT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds SHARED_TOTAL_TIMEOUT{10000};
inline constexpr std::size_t SHARED_MAX_CHAIN = 4;

// The process-wide client, built on first use and then kept. A failed build is not remembered:
// the next call builds again. Throws "Failed to build HTTP client" with the cause.
std::shared_ptr<Client> shared_http_client();
// The settings it is built with (ca_file lets tests point the same settings at a test CA).
ClientSettings shared_client_settings();

// The rule of the shared client: at most four redirects, each to https on the same host and port
// without user name or password.
RedirectAction redirect_policy(const boost::urls::url_view& next, const std::vector<boost::urls::url>& chain);
bool same_origin_https_redirect(const boost::urls::url_view& next, const std::vector<boost::urls::url>& chain);

// The port an address names, its scheme's default (443 for https, 80 for http) when none is
// written; 0 when neither gives one.
std::uint16_t effective_port(const boost::urls::url_view& u);

// The standard reason phrase of a status code, empty for a code that has none.
std::string_view reason_phrase(unsigned status);

} // namespace zerun_server::tools::http
