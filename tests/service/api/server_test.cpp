// The socket server's limits, in this process: a router served on a listener in a temporary
// directory, raw clients that send exactly the bytes a case needs.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/api/mod.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

using namespace zerun_server::service::api;
using namespace std::chrono_literals;

namespace {

// A server on its own io_context and threads, ended with the test.
class TestServer {
public:
    explicit TestServer(ServerLimits limits) : path_(dir_ / "api.sock")
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0)
            throw std::runtime_error("cannot listen");
        Router router;
        router.route("POST", "/log", [this](std::string_view body) {
            ++answered_;
            return ApiAnswer{200, "application/json", std::string(body.substr(0, 16))};
        });
        boost::asio::co_spawn(io_, serve_router(zerun_server::tools::sys::UniqueFd(fd), std::move(router), limits),
                              boost::asio::detached);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~TestServer()
    {
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }

    const std::string& path() const { return path_; }
    int answered() const { return answered_; }

private:
    zerun_test::TempDir dir_;
    std::string path_;
    boost::asio::io_context io_;
    std::vector<std::thread> threads_;
    std::atomic<int> answered_{0};
};

// A blocking client connection.
class Client {
public:
    explicit Client(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    // Sends everything (the server drains what it refuses, so this ends).
    bool send(const std::string& data)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // What arrives within the time, and whether the server closed its side by then.
    struct Received {
        std::string data;
        bool closed = false;
    };
    Received receive(std::chrono::milliseconds within, bool until_closed = true)
    {
        Received r;
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return r;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return r;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                r.closed = true;
                return r;
            }
            r.data.append(buf, static_cast<std::size_t>(n));
            if (!until_closed && r.data.find("\r\n\r\n") != std::string::npos)
                return r;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

const std::string POST_HEAD = "POST /log HTTP/1.1\r\nContent-Type: application/json\r\n";

std::string post(const std::string& body)
{
    return POST_HEAD + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

} // namespace

TEST(ServerLimits, FramingThatNeverEndsIsRefusedEarly)
{
    zerun_test::LogCapture logs;
    TestServer server(ServerLimits{});
    const std::string chunked = POST_HEAD + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string big(256 * 1024, 'a');
    struct Case {
        std::string name;
        std::string bytes; // sent, and then nothing more: the answer must come without an end
    };
    const std::vector<Case> cases = {
        {"chunk size line", chunked + std::string(256 * 1024, '0')},
        {"chunk extension", chunked + "1;" + big},
        {"extension after data", chunked + "1\r\nx\r\n1;" + big},
        {"trailer", chunked + "0\r\nX-Trailer: " + big},
        {"many trailers", [&] {
             std::string s = chunked + "0\r\n";
             for (int i = 0; i < 2000; ++i)
                 s += "X-T" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
             return s;
         }()},
        // Lines that do end, but more than the limit of them together.
        {"many extensions", [&] {
             std::string s = chunked;
             for (int i = 0; i < 100; ++i)
                 s += "1;ext=" + std::string(1000, 'e') + "\r\nx\r\n";
             return s;
         }()},
        // A trailer field just under 64 KiB, complete: the parser's own limit would throw.
        {"trailer near 64 KiB", chunked + "0\r\nX-T: " + std::string(65534, 'v') + "\r\n\r\n"},
        {"head", POST_HEAD + "X-Head: " + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.path());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.bytes));
        Client::Received got = client.receive(10s);
        EXPECT_EQ(status_line(got.data), "HTTP/1.1 400 Bad Request") << got.data.substr(0, 200);
        EXPECT_TRUE(got.closed);
    }
    EXPECT_EQ(server.answered(), 0);

    // Within the limit every framing is read: extensions, several chunks, trailers.
    Client ok(server.path());
    ASSERT_TRUE(ok.send(chunked + "3;name=value;x\r\n[\"i\r\n9\r\nnfo\",\"c\",\r\n4\r\n\"m\"]\r\n0\r\nX-Done: yes\r\n\r\n"));
    Client::Received got = ok.receive(10s, false);
    EXPECT_EQ(status_line(got.data), "HTTP/1.1 200 OK");
    EXPECT_NE(got.data.find("[\"info\",\"c\",\"m\"]"), std::string::npos) << got.data;
}

TEST(ServerLimits, AHeadThatDoesNotArriveInTimeClosesTheConnection)
{
    zerun_test::LogCapture logs;
    TestServer server(ServerLimits{300ms, 0});
    Client silent(server.path());
    Client partial(server.path());
    ASSERT_TRUE(partial.send("POST /log HTTP/1.1\r\nContent-Type: appl"));
    EXPECT_TRUE(silent.receive(5s).closed);
    EXPECT_TRUE(partial.receive(5s).closed);

    // Between two requests a connection may stay open as long as the client likes.
    Client keep(server.path());
    ASSERT_TRUE(keep.send(post(R"(["info","c","one"])")));
    EXPECT_EQ(status_line(keep.receive(5s, false).data), "HTTP/1.1 200 OK");
    Client::Received idle = keep.receive(900ms);
    EXPECT_FALSE(idle.closed);
    ASSERT_TRUE(keep.send(post(R"(["info","c","two"])")));
    EXPECT_EQ(status_line(keep.receive(5s, false).data), "HTTP/1.1 200 OK");
    // Once a following request has begun, its head has the same time.
    ASSERT_TRUE(keep.send("POST /log HTTP/1.1\r\n"));
    EXPECT_TRUE(keep.receive(5s).closed);

    // Each head has its time from its own start, also while the limit of an earlier head on
    // the connection is still to run out: a head begun late and completed within its time is
    // answered.
    TestServer slower(ServerLimits{800ms, 0});
    Client late(slower.path());
    ASSERT_TRUE(late.send(post(R"(["info","c","first"])")));
    EXPECT_EQ(status_line(late.receive(5s, false).data), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(500ms);
    const std::string second = post(R"(["info","c","second"])");
    ASSERT_TRUE(late.send(second.substr(0, 20)));
    std::this_thread::sleep_for(500ms); // past the first head's limit, within the second's
    ASSERT_TRUE(late.send(second.substr(20)));
    EXPECT_EQ(status_line(late.receive(5s, false).data), "HTTP/1.1 200 OK");
}

TEST(ServerLimits, AtTheConnectionLimitTheLongestWaitingMakeRoom)
{
    zerun_test::LogCapture logs;
    TestServer server(ServerLimits{std::chrono::milliseconds(60000), 4});
    // Two connections between requests, two that never sent anything, oldest first.
    Client idle1(server.path());
    ASSERT_TRUE(idle1.send(post(R"(["info","c","a"])")));
    ASSERT_EQ(status_line(idle1.receive(5s, false).data), "HTTP/1.1 200 OK");
    Client idle2(server.path());
    ASSERT_TRUE(idle2.send(post(R"(["info","c","b"])")));
    ASSERT_EQ(status_line(idle2.receive(5s, false).data), "HTTP/1.1 200 OK");
    Client silent1(server.path());
    Client silent2(server.path());
    std::this_thread::sleep_for(100ms);

    // A new connection is served: an idle one, the one idle longest, made room for it.
    Client fresh(server.path());
    ASSERT_TRUE(fresh.send(post(R"(["info","c","fresh"])")));
    EXPECT_EQ(status_line(fresh.receive(5s, false).data), "HTTP/1.1 200 OK");
    EXPECT_TRUE(idle1.receive(2s).closed);
    EXPECT_FALSE(idle2.receive(200ms).closed);
    EXPECT_FALSE(silent1.receive(10ms).closed);

    // Many more than the limit, each served in turn.
    int served = 0;
    for (int i = 0; i < 20; ++i) {
        Client c(server.path());
        ASSERT_TRUE(c.send(post(R"(["info","c","many"])")));
        served += status_line(c.receive(5s, false).data) == "HTTP/1.1 200 OK";
    }
    EXPECT_EQ(served, 20);
}

TEST(ServerLimits, ConnectionLimitLeavesDescriptorsForTheRest)
{
    EXPECT_EQ(connection_limit_for(1024), 960u);
    EXPECT_EQ(connection_limit_for(40), 30u);
    EXPECT_EQ(connection_limit_for(1), 1u);
    EXPECT_EQ(connection_limit_for(1 << 20), MAX_CONNECTIONS);
}
