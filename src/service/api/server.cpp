// The HTTP/1 server of the socket API, on Beast over a Unix stream listener.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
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
// ... and at most this much of it (a request body over the limit and then some): a peer that
// keeps sending regardless does not keep a worker reading for the whole drain time.
constexpr std::size_t DRAIN_LIMIT = 4 * 1024 * 1024;
constexpr std::size_t READ_SIZE = 16 * 1024;
// What a connection reads into between requests, and keeps of its buffer while it waits: room
// for a usual request whole (one read, no allocation per request) at a small cost per idle
// connection.
constexpr std::size_t IDLE_READ_SIZE = 1024;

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
using Clock = std::chrono::steady_clock;

// What a request has used of REQUEST_FRAMING_LIMIT, and where its current chunk's data ends, so
// the parser is never handed more framing than the limit leaves (it buffers a line until its
// end, and a trailer field near 64 KiB makes it throw).
struct Framing {
    std::size_t used = 0;
    std::uint64_t chunk_left = 0;  // data bytes of the current chunk, as announced
    std::size_t chunk_body_at = 0; // body size when that chunk began
};

// Body bytes the parser will take next before it needs framing again.
std::uint64_t body_expected(const Parser& p, const Framing& f)
{
    if (!p.is_header_done())
        return 0;
    const std::size_t body = p.get().body().size();
    if (p.chunked())
        return f.chunk_left > body - f.chunk_body_at ? f.chunk_left - (body - f.chunk_body_at) : 0;
    if (auto left = p.content_length_remaining())
        return *left;
    return 0;
}

// How a read ended: a parser or socket error, or a refusal of ours with its reason (the framing
// limit, or an exception while parsing, which is also recorded).
struct ReadResult {
    beast::error_code ec;
    std::string refusal;
    explicit operator bool() const { return ec || !refusal.empty(); }
};

std::string framing_refusal()
{
    return fmt::format("the request head, chunk lines and trailers exceed {} bytes", REQUEST_FRAMING_LIMIT);
}

struct Registration;
// Whether the head under way has run out of its time (a read already complete when the limit
// passed is still taken, but no further read starts).
bool head_time_is_up(const Registration& reg);
// After a read that brought bytes: a pick to make room that came too late is withdrawn, since
// the connection is not waiting for its peer.
void withdraw_shed(Registration& reg);

// Parses what the buffer holds and reads more only while the parser needs it, up to the end of
// the head or of the whole request. A request waiting in the buffer (pipelined) costs no read.
runtime::Task<ReadResult> read_request(Stream& s, Registration& reg, beast::flat_buffer& buf, Parser& p,
                                       Framing& framing, bool head_only)
{
    auto done = [&] { return head_only ? p.is_header_done() : p.is_done(); };
    for (;;) {
        while (!done() && buf.size() > 0) {
            const std::size_t body_before = p.get().body().size();
            const std::uint64_t allowed = (REQUEST_FRAMING_LIMIT - framing.used) + body_expected(p, framing);
            const auto data = buf.data();
            const std::size_t feed = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), allowed));
            beast::error_code ec;
            std::size_t n = 0;
            try {
                n = p.put(asio::buffer(data.data(), feed), ec);
            } catch (const std::exception& e) {
                ZLOG_WARN(TARGET, "Refused a request that could not be read: {}", e.what());
                co_return ReadResult{{}, e.what()};
            }
            buf.consume(n);
            framing.used += n - (p.get().body().size() - body_before);
            if (ec == http::error::need_more) {
                // The parser waits for the end of a line: either more is on its way, or what is
                // here already passes the limit.
                if (feed < data.size())
                    co_return ReadResult{{}, framing_refusal()};
                break;
            }
            if (ec)
                co_return ReadResult{ec, {}};
            if (n == 0)
                break;
        }
        if (done())
            co_return ReadResult{};
        // The reactor reads once the socket is ready (a read tried at once only while the last
        // one filled its buffer), so a wait costs no system call of its own.
        if (head_only && head_time_is_up(reg))
            co_return ReadResult{asio::error::timed_out, {}};
        auto [ec, n] = co_await s.socket().async_read_some(buf.prepare(READ_SIZE), nothrow);
        buf.commit(n);
        if (!ec)
            withdraw_shed(reg);
        if (ec == asio::error::eof) {
            if (!p.got_some())
                co_return ReadResult{http::error::end_of_stream, {}};
            beast::error_code eof;
            p.put_eof(eof);
            co_return ReadResult{eof ? eof : beast::error_code(http::error::partial_message), {}};
        }
        if (ec)
            co_return ReadResult{ec, {}};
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
    for (std::size_t drained = 0; drained < DRAIN_LIMIT;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), nothrow);
        if (rec)
            break;
        drained += n;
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

// The connections being served, for making room when they reach the limit: those that wait for
// their peer (between requests, for a head, for body bytes) can be closed, longest waiting first.
// Shared by the accept loop and every connection, which run on different threads.
class Connections {
public:
    enum class Phase { idle, head, body, busy };

    // What a shedding close needs on the connection's own worker; the stream is gone once the
    // connection's task has ended. The phase is written by the connection alone, on its worker,
    // for every request: it is kept here rather than under the list's lock, which every worker
    // would otherwise take several times per request; the list reads it only to pick whom to
    // close, and that choice is checked again on the connection's worker.
    struct Handle {
        Stream* stream = nullptr;
        std::atomic<Phase> phase{Phase::head};
        std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};
        // The head's time limit: one timer per connection, armed when a head begins and none is
        // pending, which looks at the deadline of the head under way when it fires; so a stream
        // of requests costs no timer system call each.
        asio::steady_timer* head_timer = nullptr;
        bool head_timer_armed = false;
        bool in_head = false;
        Clock::time_point head_deadline{};
        bool head_timed_out = false;
        // Set when the connection was picked to make room and its pending read cancelled: the
        // task ends when that read reports the cancellation. A read that had already completed
        // is delivered all the same, and the task then goes on with its request.
        bool shed_requested = false;

        void set(Phase p)
        {
            if (phase.load(std::memory_order_relaxed) == p)
                return;
            phase.store(p, std::memory_order_relaxed);
            since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
    };

    std::uint64_t add(asio::any_io_executor ex, std::shared_ptr<Handle> handle)
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        slots_.emplace(id, Slot{std::move(ex), std::move(handle), false});
        return id;
    }

    void remove(std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(id);
        if (it == slots_.end())
            return;
        if (it->second.closing)
            --closing_;
        slots_.erase(it);
    }

    std::size_t open()
    {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

    std::size_t closing()
    {
        std::lock_guard lock(mutex_);
        return closing_;
    }

    // Closes up to `most` connections that wait for their peer: idle ones first, then those
    // waiting for a head, then for body bytes; within each the longest waiting first. Gives how
    // many it closes.
    std::size_t shed(std::size_t most, const std::shared_ptr<Connections>& self)
    {
        std::vector<std::pair<std::tuple<int, Clock::time_point>, std::uint64_t>> waiting;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, slot] : slots_) {
                const Phase phase = slot.handle->phase.load(std::memory_order_relaxed);
                if (phase != Phase::busy && !slot.closing)
                    waiting.push_back(
                        {{static_cast<int>(phase),
                          Clock::time_point(Clock::duration(slot.handle->since.load(std::memory_order_relaxed)))},
                         id});
            }
            const std::size_t take = std::min(most, waiting.size());
            std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(take), waiting.end());
            waiting.resize(take);
            for (const auto& w : waiting) {
                Slot& slot = slots_.at(w.second);
                slot.closing = true;
                ++closing_;
                const std::uint64_t id = w.second;
                // On the connection's worker, and only if it still waits: it may have moved on
                // to work since it was picked.
                asio::post(slot.ex, [self, id, handle = slot.handle] {
                    if (!self->still_waiting(id))
                        return;
                    // A peer whose bytes are already here, or whose connection has not been
                    // read at all yet, is not the one being waited for: closing it would lose a
                    // request that was sent whole.
                    int pending = 0;
                    if (!handle->stream ||
                        (::ioctl(handle->stream->socket().native_handle(), FIONREAD, &pending) == 0 && pending > 0)) {
                        self->keep(id);
                        return;
                    }
                    // Cancelled rather than closed: a read that has completed but whose task
                    // has not resumed yet still holds a whole request, which closing the socket
                    // would leave without its answer after it was recorded.
                    handle->shed_requested = true;
                    beast::error_code cec;
                    handle->stream->socket().cancel(cec);
                });
            }
        }
        return waiting.size();
    }

    // A connection picked for closing that turned out not to be waiting stays open.
    void keep(std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(id);
        if (it == slots_.end() || !it->second.closing)
            return;
        it->second.closing = false;
        --closing_;
    }

private:
    struct Slot {
        asio::any_io_executor ex;
        std::shared_ptr<Handle> handle;
        bool closing;
    };


    bool still_waiting(std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(id);
        if (it == slots_.end())
            return false;
        if (it->second.handle->phase.load(std::memory_order_relaxed) != Phase::busy)
            return true;
        it->second.closing = false;
        --closing_;
        return false;
    }

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    std::uint64_t next_id_ = 0;
    std::size_t closing_ = 0;
};

// The connection's entry in the list, made when it is accepted (so the count is right at once)
// and kept for as long as its task lives.
struct Registration {
    std::shared_ptr<Connections> all;
    std::shared_ptr<Connections::Handle> handle;
    std::uint64_t id = 0;

    Registration(std::shared_ptr<Connections> a, asio::any_io_executor ex)
        : all(std::move(a)), handle(std::make_shared<Connections::Handle>())
    {
        id = all->add(std::move(ex), handle);
    }
    Registration(Registration&& o) noexcept : all(std::move(o.all)), handle(std::move(o.handle)), id(o.id) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration()
    {
        if (!all)
            return;
        handle->stream = nullptr;
        all->remove(id);
    }
    // The stream of the running task.
    void attach(Stream& s) { handle->stream = &s; }
    void set(Connections::Phase phase)
    {
        withdraw_shed(*this);
        handle->set(phase);
    }
};

bool head_time_is_up(const Registration& reg) { return reg.handle->head_timed_out; }

void withdraw_shed(Registration& reg)
{
    if (reg.handle->shed_requested) {
        reg.handle->shed_requested = false;
        reg.all->keep(reg.id);
    }
}

// Arms the connection's head timer for the deadline of the head under way. When it fires, it
// closes the connection if that head is still not complete, waits again if a later head is
// under way, and stays unarmed while none is (the next head arms it).
void arm_head_timer(const std::shared_ptr<Connections::Handle>& handle)
{
    handle->head_timer_armed = true;
    handle->head_timer->expires_at(handle->head_deadline);
    handle->head_timer->async_wait([handle](const beast::error_code& tec) {
        handle->head_timer_armed = false;
        // The timer and the stream go with the connection's task: nothing to do after it.
        if (tec || !handle->stream || !handle->in_head)
            return;
        if (Clock::now() < handle->head_deadline) {
            arm_head_timer(handle);
            return;
        }
        handle->head_timed_out = true;
        // A head that has just completed is still served; one still being read ends here.
        beast::error_code cec;
        handle->stream->socket().cancel(cec);
    });
}

// An answer given before the body was read. The connection can go on only when the body is read
// and dropped first, which is not done for a body that waits for "100 Continue" or is larger
// than we would ever read. Gives whether the connection goes on.
runtime::Task<bool> reject_early(Stream& s, Registration& reg, beast::flat_buffer& buf, Parser& p, Framing& framing,
                                 const EarlyRequest& req, const ApiAnswer& answer, const std::string& allow)
{
    bool go_on = req.keep;
    if (req.has_body) {
        bool readable = !req.expects_continue && (p.chunked() || *p.content_length() <= REQUEST_BODY_LIMIT);
        if (readable) {
            p.body_limit(REQUEST_BODY_LIMIT);
            const ReadResult body = co_await read_request(s, reg, buf, p, framing, false);
            if (body)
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

// A refusal answered before anything else of the request: 400 with the reason, then closed.
runtime::Task<void> refuse(Stream& s, unsigned version, const std::string& text, bool head)
{
    const ApiAnswer bad = plain(400, text);
    const std::string no_allow;
    co_await write_answer(s, version, bad, false, no_allow, head);
    co_await close_gracefully(s);
}

// The lease keeps the connection counted on its worker for as long as the connection lives.
runtime::Task<void> serve_connection(stream_protocol::socket socket, std::shared_ptr<const Router> router,
                                     Registration reg, ServerLimits limits, runtime::WorkerLease lease)
{
    (void)lease;
    Stream s(std::move(socket));
    reg.attach(s);
    const asio::any_io_executor own = co_await asio::this_coro::executor;
    asio::steady_timer head_timer(own);
    const std::shared_ptr<Connections::Handle>& handle = reg.handle;
    handle->head_timer = &head_timer;
    beast::error_code nb;
    // Writes are tried at once and only wait when the socket is full.
    s.socket().non_blocking(true, nb);
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
        if (!first && buf.size() == 0) {
            // Between requests: no time limit and a small buffer, which the next request is
            // read into when it comes.
            if (buf.capacity() > IDLE_READ_SIZE)
                buf.shrink_to_fit();
            reg.set(Connections::Phase::idle);
            auto [rec, n] = co_await s.socket().async_read_some(buf.prepare(IDLE_READ_SIZE), nothrow);
            if (rec)
                co_return; // the peer has gone (or the connection was closed to make room)
            buf.commit(n);
        }
        reg.set(Connections::Phase::head);
        Parser p;
        Framing framing;
        auto on_chunk = [&framing, &p](std::uint64_t size, beast::string_view, beast::error_code&) {
            framing.chunk_left = size;
            framing.chunk_body_at = p.get().body().size();
        };
        p.on_chunk_header(on_chunk);
        // The head first, without a body limit: what the path, method and media type decide
        // comes before the size of the body.
        p.body_limit(boost::none);
        // The head has its time: when it runs out, the read under way is cancelled and no other
        // starts.
        handle->head_deadline = Clock::now() + limits.head_timeout;
        handle->head_timed_out = false;
        handle->in_head = true;
        if (!handle->head_timer_armed)
            arm_head_timer(handle);
        const ReadResult head_read = co_await read_request(s, reg, buf, p, framing, true);
        handle->in_head = false; // a timer that fires from now on finds no head to limit
        if (head_read) {
            if (!head_read.refusal.empty()) {
                const std::string text = fmt::format("Bad request: {}", head_read.refusal);
                co_await refuse(s, 11, text, false);
            } else if (is_http_parse_error(head_read.ec)) {
                const std::string text = fmt::format("Bad request: {}", head_read.ec.message());
                co_await refuse(s, 11, text, false);
            } else if (reg.handle->head_timed_out) {
                ZLOG_DEBUG(TARGET, "Closed a connection whose request head was not complete within {} ms",
                           limits.head_timeout.count());
            }
            co_return;
        }
        reg.set(Connections::Phase::body);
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
            if (co_await reject_early(s, reg, buf, p, framing, early, answer, m.allow))
                continue;
            co_return;
        }
        auto ct = req.find(http::field::content_type);
        if (ct == req.end() || !is_json_content_type(ct->value())) {
            const ApiAnswer answer = plain(415, "Expected a request with the header `Content-Type: application/json`");
            if (co_await reject_early(s, reg, buf, p, framing, early, answer, no_allow))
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
        const ReadResult body_read = co_await read_request(s, reg, buf, p, framing, false);
        if (body_read) {
            const beast::error_code& bec = body_read.ec;
            if (bec == http::error::body_limit) {
                co_await write_answer(s, version, too_large, false, no_allow, head);
                co_await close_gracefully(s);
            } else if (!body_read.refusal.empty() || is_http_parse_error(bec) || bec == http::error::partial_message) {
                // A body cut short (the peer ended its side before the announced end) is a body
                // that cannot be read completely: answered like a malformed one, if anyone still
                // listens.
                const std::string text = fmt::format("Failed to read the request body: {}",
                                                     body_read.refusal.empty() ? bec.message() : body_read.refusal);
                co_await refuse(s, version, text, head);
            }
            co_return;
        }
        reg.set(Connections::Phase::busy);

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
        if (!co_await write_answer(s, version, answer, keep, no_allow, head))
            co_return;
        if (!keep) {
            co_await close_gracefully(s);
            co_return;
        }
    }
}

// Room for a new connection that waits to be accepted while the limit is reached: a batch of the
// longest waiting connections is closed and the loop waits until they are gone (or, when every
// connection is at work, until one ends), so a flood of connections that send nothing cannot
// keep others out.
runtime::Task<void> make_room(const std::shared_ptr<Connections>& connections, std::size_t limit)
{
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    bool logged = false;
    while (connections->open() >= limit) {
        if (connections->closing() == 0) {
            const std::size_t closed = connections->shed(std::max<std::size_t>(1, limit / 16), connections);
            if (closed > 0 && !logged) {
                ZLOG_DEBUG(TARGET, "Closing {} waiting connections to make room for new ones", closed);
                logged = true;
            }
        }
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(nothrow);
    }
}

} // namespace

std::size_t connection_limit_for(std::size_t descriptor_limit)
{
    // The service's own files, the scheduler's child processes and the log need descriptors
    // too, whatever the connections do.
    const std::size_t reserve = std::min<std::size_t>(64, descriptor_limit / 4);
    const std::size_t limit = descriptor_limit > reserve ? descriptor_limit - reserve : 1;
    return std::clamp<std::size_t>(limit, 1, MAX_CONNECTIONS);
}

runtime::Task<void> serve_router(tools::sys::UniqueFd listener, Router router, ServerLimits limits)
{
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::acceptor acceptor(ex);
    beast::error_code ec;
    acceptor.assign(stream_protocol(), listener.get(), ec);
    if (ec)
        throw Error(ec.message());
    listener.release(); // the acceptor owns it now
    std::size_t limit = limits.max_connections;
    if (limit == 0) {
        rlimit rl{};
        const bool known = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
        limit = connection_limit_for(known ? static_cast<std::size_t>(rl.rlim_cur) : MAX_CONNECTIONS * 2);
    }
    auto shared = std::make_shared<const Router>(std::move(router));
    auto connections = std::make_shared<Connections>();
    for (;;) {
        if (connections->open() >= limit) {
            // Only for a connection that is really waiting to be accepted.
            auto [wec] = co_await acceptor.async_wait(stream_protocol::acceptor::wait_read, nothrow);
            if (wec && !acceptor.is_open())
                throw Error(wec.message());
            co_await make_room(connections, limit);
        }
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
            // Descriptors used up by connections are won back from those waiting longest.
            ZLOG_DEBUG(TARGET, "Accepting a connection failed: {}", aec.message());
            if ((aec == asio::error::no_descriptors || aec.value() == ENFILE) && connections->closing() == 0)
                connections->shed(std::max<std::size_t>(1, limit / 16), connections);
            asio::steady_timer pause(ex, std::chrono::milliseconds(20));
            co_await pause.async_wait(nothrow);
            continue;
        }
        Registration reg(connections, worker);
        runtime::spawn_detached(worker,
                                serve_connection(std::move(socket), shared, std::move(reg), limits, std::move(lease)),
                                std::string(TARGET));
    }
}

} // namespace zerun_server::service::api
