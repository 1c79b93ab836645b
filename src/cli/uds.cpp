// The socket client, on Beast over a Unix stream socket.

#include "cli/uds.hpp"

#include "tools/http.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "error.hpp"

namespace zerun_server::cli::uds {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using stream_protocol = asio::local::stream_protocol;
using Stream = beast::basic_stream<stream_protocol>;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view NOT_RUNNING =
    "Service is not running. Start it first with `systemctl start zerun-server`.";
constexpr std::string_view CLOSED_TEXT = "connection closed before message completed";
// The answer of the service is 56 bytes; anything near this is not our service.
constexpr std::uint64_t ANSWER_LIMIT = 16 * 1024 * 1024;

// The connection as shared by the exchange and the task that ends it.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : stream(ex), released(ex, Clock::time_point::max()) {}
    Stream stream;
    // Cancelled when the exchange lets go of the connection.
    asio::steady_timer released;
};

// Lets the connection go when the exchange ends, whichever way it ends.
struct ReleaseOnExit {
    std::shared_ptr<Connection> conn;
    ~ReleaseOnExit()
    {
        if (conn)
            conn->released.cancel();
    }
};

int errno_of(const beast::error_code& ec)
{
    return ec.category() == beast::system_category() ? ec.value() : 0;
}

Error os_error(const beast::error_code& ec)
{
    if (ec.category() == beast::system_category())
        return Error::os(ec.value());
    return Error(ec.message());
}

// The display text of a failure while sending or waiting for the head.
std::string send_error_text(const beast::error_code& ec)
{
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
        return std::string(CLOSED_TEXT);
    return ec.message();
}

// Runs the connection once the request side is set up, and closes it after the exchange has let
// go of it. A failure to end it cleanly is all it can report.
runtime::Task<void> drive_uds_connection(std::shared_ptr<Connection> conn)
{
    co_await conn->released.async_wait(nothrow);
    beast::error_code ec;
    conn->stream.socket().shutdown(stream_protocol::socket::shutdown_both, ec);
    if (ec && ec != asio::error::not_connected && ec != asio::error::bad_descriptor)
        fmt::print(stderr, "Connection error: {}\n", ec.message());
    conn->stream.socket().close(ec);
}

runtime::Task<UdsAnswer> exchange(std::string path, std::string route, std::string json, UdsBudgets budgets)
{
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(ex);
    ReleaseOnExit release{conn};

    // Connect. A listener whose queue is full makes a non-blocking connect of a Unix socket
    // fail with EAGAIN, which the reactor takes for "in progress" and then for success; a peer
    // that is not there shows it, and the attempt is repeated until the budget ends.
    const auto connect_deadline = Clock::now() + budgets.connect;
    for (;;) {
        if (Clock::now() >= connect_deadline)
            throw Error("Timed out connecting to the service socket");
        conn->stream.expires_at(connect_deadline);
        auto [ec] = co_await conn->stream.async_connect(stream_protocol::endpoint(path), nothrow);
        if (ec == beast::error::timeout)
            throw Error("Timed out connecting to the service socket");
        if (ec) {
            const int err = errno_of(ec);
            if (err == ENOENT || err == ECONNREFUSED)
                throw Error(std::string(NOT_RUNNING));
            if ((err == EACCES || err == EPERM) && path_missing(path))
                throw Error(std::string(NOT_RUNNING));
            throw os_error(ec).context("UDS connection failed");
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(conn->stream.socket().native_handle(), reinterpret_cast<sockaddr*>(&peer), &len) == 0)
            break;
        if (errno != ENOTCONN)
            throw Error::os(errno).context("UDS connection failed");
        beast::error_code ignored;
        conn->stream.socket().close(ignored);
        asio::steady_timer pause(ex, std::chrono::milliseconds(5));
        co_await pause.async_wait(nothrow);
    }
    conn->stream.expires_never();

    // Handshake: HTTP/1 negotiates nothing before the first request, so the stage ends as soon
    // as the connected stream is taken over for the exchange.
    const auto handshake_deadline = Clock::now() + budgets.handshake;
    if (Clock::now() > handshake_deadline)
        throw Error("Timed out during HTTP handshake");
    asio::co_spawn(ex, drive_uds_connection(conn), asio::detached);

    http::request<http::string_body> req;
    try {
        req.method(http::verb::post);
        req.target("http://localhost" + route);
        req.version(11);
        req.set(http::field::host, "localhost");
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(json);
        req.prepare_payload();
    } catch (const std::exception& e) {
        throw Error(e.what()).context("Building request failed");
    }

    // Send and wait for the head.
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(ANSWER_LIMIT);
    conn->stream.expires_after(budgets.response_head);
    {
        auto [wec, wn] = co_await http::async_write(conn->stream, req, nothrow);
        beast::error_code ec = wec;
        if (!ec) {
            auto [rec, rn] = co_await http::async_read_header(conn->stream, buf, parser, nothrow);
            ec = rec;
        }
        if (ec == beast::error::timeout)
            throw Error("Timed out waiting for the service response");
        if (ec) {
            std::string text = send_error_text(ec);
            if (is_connection_closed_error(text))
                throw Error("Service closed the connection before sending a response.");
            throw Error(text).context("Request failed");
        }
    }

    // The body, whole.
    conn->stream.expires_after(budgets.response_body);
    if (!parser.is_done()) {
        auto [ec, n] = co_await http::async_read(conn->stream, buf, parser, nothrow);
        if (ec == beast::error::timeout)
            throw Error("Timed out reading the service response");
        if (ec)
            throw os_error(ec).context("Reading response body failed");
    }
    conn->stream.expires_never();
    auto& res = parser.get();
    co_return UdsAnswer{res.result_int(), std::move(res.body())};
}

} // namespace

runtime::Task<UdsAnswer> post_json(std::string socket_path, std::string route, std::string json, UdsBudgets budgets)
{
    // The exchange and its connection driver share a strand, so the connection is never touched
    // by two workers at once.
    asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, exchange(std::move(socket_path), std::move(route), std::move(json), budgets), asio::use_awaitable);
}

bool is_connection_closed_error(std::string_view text) { return text.find(CLOSED_TEXT) != std::string_view::npos; }

bool path_missing(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string_view status_reason(unsigned status)
{
    std::string_view phrase = tools::http::reason_phrase(status);
    return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

} // namespace zerun_server::cli::uds
