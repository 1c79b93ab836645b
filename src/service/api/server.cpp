// The HTTP/1 server of the socket API, on Beast over a Unix stream listener.

#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "service/api/mod.hpp"

namespace zerun_server::service::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using stream_protocol = asio::local::stream_protocol;
using Stream = beast::basic_stream<stream_protocol>;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view TARGET = "zerun_server::service::api";
// How long a connection that is being closed after an early answer may still send what it had
// started to send; reading it keeps the peer from seeing a reset instead of our answer.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);
constexpr std::size_t KEEP_BUFFER = 64 * 1024;
constexpr std::size_t READ_SIZE = 16 * 1024;

ApiAnswer plain(unsigned status, std::string body)
{
    return ApiAnswer{status, "text/plain; charset=utf-8", std::move(body)};
}

// The answer as it goes on the wire.
std::string wire_answer(unsigned version, const ApiAnswer& answer, bool keep_alive, const std::string& allow, bool head)
{
    std::string out;
    out.reserve(160 + answer.body.size());
    auto it = std::back_inserter(out);
    fmt::format_to(it, "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, answer.status,
                   std::string_view(http::obsolete_reason(static_cast<http::status>(answer.status))));
    if (!answer.content_type.empty())
        fmt::format_to(it, "Content-Type: {}\r\n", answer.content_type);
    if (!allow.empty())
        fmt::format_to(it, "Allow: {}\r\n", allow);
    if (!keep_alive)
        out += "Connection: close\r\n";
    else if (version < 11)
        out += "Connection: keep-alive\r\n";
    // An answer to HEAD carries no body, or the next answer on the connection would be read from
    // the middle of this one.
    const std::string_view body = head ? std::string_view() : std::string_view(answer.body);
    fmt::format_to(it, "Content-Length: {}\r\n\r\n", body.size());
    out += body;
    return out;
}

// Writes the bytes: at once as far as the socket takes them, the rest asynchronously. (Bytes and
// answers are passed as named objects by reference: temporaries inside co_await expressions are
// not safe with this compiler.)
runtime::Task<bool> write_bytes(Stream& s, const std::string& out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        beast::error_code ec;
        std::size_t n = s.socket().write_some(asio::buffer(out.data() + done, out.size() - done), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            break;
        if (ec)
            co_return false;
        done += n;
    }
    if (done < out.size()) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(out.data() + done, out.size() - done), nothrow);
        if (ec)
            co_return false;
    }
    co_return true;
}

runtime::Task<bool> write_answer(Stream& s, unsigned version, const ApiAnswer& answer, bool keep_alive,
                                 const std::string& allow, bool head)
{
    const std::string out = wire_answer(version, answer, keep_alive, allow, head);
    co_return co_await write_bytes(s, out);
}

using Parser = http::request_parser<http::string_body>;

// Parses what the buffer holds and reads more only while the parser needs it, up to the end of
// the head or of the whole request. A request waiting in the buffer (pipelined) costs no read.
runtime::Task<beast::error_code> read_request(Stream& s, beast::flat_buffer& buf, Parser& p, bool head_only)
{
    auto done = [&] { return head_only ? p.is_header_done() : p.is_done(); };
    for (;;) {
        while (!done() && buf.size() > 0) {
            beast::error_code ec;
            std::size_t n = p.put(buf.data(), ec);
            buf.consume(n);
            if (ec == http::error::need_more)
                break;
            if (ec)
                co_return ec;
            if (n == 0)
                break;
        }
        if (done())
            co_return beast::error_code{};
        // Wait for the peer first and read after: a read tried at once would find nothing as a
        // rule (the next request follows our answer) and cost a system call for each request.
        auto [wec] = co_await s.socket().async_wait(stream_protocol::socket::wait_read, nothrow);
        beast::error_code ec = wec;
        std::size_t n = 0;
        if (!ec) {
            n = s.socket().read_some(buf.prepare(READ_SIZE), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                continue;
        }
        buf.commit(n);
        if (ec == asio::error::eof) {
            if (!p.got_some())
                co_return beast::error_code(http::error::end_of_stream);
            beast::error_code eof;
            p.put_eof(eof);
            co_return eof ? eof : beast::error_code(http::error::partial_message);
        }
        if (ec)
            co_return ec;
    }
}

// Our side is done: no more answers, the peer's remaining bytes read and dropped for a short
// while, then the socket closed.
runtime::Task<void> close_gracefully(Stream& s)
{
    beast::error_code ec;
    s.socket().shutdown(stream_protocol::socket::shutdown_send, ec);
    s.expires_after(DRAIN_TIME);
    std::vector<char> sink(16384);
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), nothrow);
        if (rec)
            break;
    }
    s.socket().close(ec);
}

// A request the parser refused (as opposed to a peer that went away or a broken socket).
bool is_http_parse_error(const beast::error_code& ec)
{
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// What an answer given before the body was read needs to know of the request.
struct EarlyRequest {
    unsigned version;
    bool keep;
    bool has_body;
    bool expects_continue;
    bool head;
};

// An answer given before the body was read. The connection can go on only when the body is read
// and dropped first, which is not done for a body that waits for "100 Continue" or is larger
// than we would ever read. Gives whether the connection goes on.
runtime::Task<bool> reject_early(Stream& s, beast::flat_buffer& buf, Parser& p,
                                 const EarlyRequest& req, const ApiAnswer& answer, const std::string& allow)
{
    bool go_on = req.keep;
    if (req.has_body) {
        bool readable = !req.expects_continue && (p.chunked() || *p.content_length() <= REQUEST_BODY_LIMIT);
        if (readable) {
            p.body_limit(REQUEST_BODY_LIMIT);
            const beast::error_code bec = co_await read_request(s, buf, p, false);
            if (bec)
                go_on = false;
        } else {
            go_on = false;
        }
    }
    bool written = co_await write_answer(s, req.version, answer, go_on, allow, req.head);
    if (!written)
        co_return false;
    if (!go_on)
        co_await close_gracefully(s);
    co_return go_on;
}

// The lease keeps the connection counted on its worker for as long as the connection lives.
runtime::Task<void> serve_connection(stream_protocol::socket socket, std::shared_ptr<const Router> router,
                                     runtime::WorkerLease lease)
{
    (void)lease;
    Stream s(std::move(socket));
    beast::error_code nb;
    // Writes are tried at once and only wait when the socket is full.
    s.socket().non_blocking(true, nb);
    beast::flat_buffer buf;
    for (;;) {
        Parser p;
        // The head first, without a body limit: what the path, method and media type decide
        // comes before the size of the body.
        p.body_limit(boost::none);
        const beast::error_code hec = co_await read_request(s, buf, p, true);
        if (hec) {
            if (is_http_parse_error(hec)) {
                const ApiAnswer bad = plain(400, fmt::format("Bad request: {}", hec.message()));
                const std::string no_allow;
                co_await write_answer(s, 11, bad, false, no_allow, false);
                co_await close_gracefully(s);
            }
            co_return;
        }
        auto& req = p.get();
        const unsigned version = req.version();
        const bool head = req.method() == http::verb::head;
        const bool keep = req.keep_alive();
        const bool has_body = p.chunked() || (p.content_length() && *p.content_length() > 0);
        const bool expects_continue = version >= 11 && !p.is_done() &&
                                      beast::iequals(req[http::field::expect], "100-continue");

        const EarlyRequest early{version, keep, has_body, expects_continue, head};
        const std::string no_allow;

        Router::Match m = router->match(req.method_string(), req.target());
        if (m.outcome != Router::Outcome::found) {
            const ApiAnswer answer = m.outcome == Router::Outcome::not_found ? ApiAnswer{404, "", ""}
                                                                             : plain(405, "Method Not Allowed");
            if (co_await reject_early(s, buf, p, early, answer, m.allow))
                continue;
            co_return;
        }
        auto ct = req.find(http::field::content_type);
        if (ct == req.end() || !is_json_content_type(ct->value())) {
            const ApiAnswer answer = plain(415, "Expected a request with the header `Content-Type: application/json`");
            if (co_await reject_early(s, buf, p, early, answer, no_allow))
                continue;
            co_return;
        }
        const ApiAnswer too_large = plain(413, "Failed to read the request body: length limit exceeded");
        if (p.content_length() && *p.content_length() > REQUEST_BODY_LIMIT) {
            co_await write_answer(s, version, too_large, false, no_allow, head);
            co_await close_gracefully(s);
            co_return;
        }
        if (expects_continue) {
            static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!co_await write_bytes(s, CONTINUE))
                co_return;
        }
        p.body_limit(REQUEST_BODY_LIMIT);
        const beast::error_code bec = co_await read_request(s, buf, p, false);
        if (bec) {
            if (bec == http::error::body_limit) {
                co_await write_answer(s, version, too_large, false, no_allow, head);
                co_await close_gracefully(s);
            } else if (is_http_parse_error(bec) || bec == http::error::partial_message) {
                // A body cut short (the peer ended its side before the announced end) is a body
                // that cannot be read completely: answered like a malformed one, if anyone still
                // listens.
                const ApiAnswer bad = plain(400, fmt::format("Failed to read the request body: {}", bec.message()));
                co_await write_answer(s, version, bad, false, no_allow, head);
                co_await close_gracefully(s);
            }
            co_return;
        }

        ApiAnswer answer;
        try {
            answer = m.route->handler(req.body());
        } catch (const std::exception& e) {
            ZLOG_ERROR(TARGET, "Request handler failed: {}", e.what());
            answer = plain(500, "Internal Server Error");
        }
        // A large body is not kept in the connection's buffer for the rest of its life.
        req.body().clear();
        req.body().shrink_to_fit();
        if (buf.size() == 0 && buf.capacity() > KEEP_BUFFER)
            buf.shrink_to_fit();
        if (!co_await write_answer(s, version, answer, keep, no_allow, head))
            co_return;
        if (!keep) {
            co_await close_gracefully(s);
            co_return;
        }
    }
}

} // namespace

runtime::Task<void> serve_router(tools::sys::UniqueFd listener, Router router)
{
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::acceptor acceptor(ex);
    beast::error_code ec;
    acceptor.assign(stream_protocol(), listener.get(), ec);
    if (ec)
        throw Error(ec.message());
    listener.release(); // the acceptor owns it now
    auto shared = std::make_shared<const Router>(std::move(router));
    for (;;) {
        // Each connection lives on one worker, whose thread alone runs its steps: idle workers
        // are taken first and more are started while every running one holds a connection.
        runtime::WorkerLease lease;
        const asio::any_io_executor worker = lease.executor();
        auto [aec, socket] = co_await acceptor.async_accept(worker, nothrow);
        if (aec) {
            if (!acceptor.is_open() || aec == asio::error::bad_descriptor || aec == asio::error::invalid_argument)
                throw Error(aec.message());
            // Out of descriptors or memory, or a peer gone before it was accepted: this one
            // connection is lost, the loop goes on after a short pause so it does not spin.
            ZLOG_DEBUG(TARGET, "Accepting a connection failed: {}", aec.message());
            asio::steady_timer pause(ex, std::chrono::milliseconds(20));
            co_await pause.async_wait(nothrow);
            continue;
        }
        runtime::spawn_detached(worker, serve_connection(std::move(socket), shared, std::move(lease)),
                                std::string(TARGET));
    }
}

} // namespace zerun_server::service::api
