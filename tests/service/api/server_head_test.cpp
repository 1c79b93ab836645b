// The API server in this process, on a listener in a temporary directory: what goes on the wire
// for HEAD requests on a connection that stays open.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime.hpp"
#include "service/api/mod.hpp"
#include "tools/sys.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

using namespace zerun_server::service::api;

namespace {

int unix_socket(const std::string& path, bool listen)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    if (listen) {
        if (::bind(fd, a, sizeof(addr)) != 0 || ::listen(fd, 16) != 0)
            return -1;
    } else if (::connect(fd, a, sizeof(addr)) != 0) {
        return -1;
    }
    return fd;
}

// Sends the bytes, then reads until the server closes the connection.
std::string exchange(const std::string& path, const std::string& request)
{
    int fd = unix_socket(path, false);
    if (fd < 0)
        return "<connect failed>";
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// A server on its own listener. Its accept loop is left waiting when the test ends (a shut-down
// listening socket does not wake it); the listener takes no connection after that.
class ServedRouter {
public:
    explicit ServedRouter(Router router) : path_(dir_ / "api.sock")
    {
        fd_ = unix_socket(path_, true);
        if (fd_ >= 0)
            zerun_server::runtime::spawn_detached(serve_router(zerun_server::tools::sys::UniqueFd(fd_), std::move(router)),
                                                 "zerun_server::test");
    }
    ~ServedRouter()
    {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    const std::string& path() const { return path_; }
    bool ok() const { return fd_ >= 0; }

private:
    zerun_test::TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

} // namespace

// Every answer to HEAD (a handler's, a refusal before the body, an unknown path, a wrong method)
// leaves its body out; otherwise the next answer on the connection would be read from inside it.
TEST(ApiServer, HeadAnswersCarryNoBodyOnAKeptAliveConnection)
{
    zerun_test::LogCapture logs;
    Router router;
    router.route("HEAD", "/probe", [](std::string_view) { return ApiAnswer{200, "application/json", "{\"a\":1}"}; });
    router.route("POST", "/echo", [](std::string_view body) {
        return ApiAnswer{200, "application/json", std::string(body)};
    });
    ServedRouter server(std::move(router));
    ASSERT_TRUE(server.ok());

    const std::string json = "Content-Type: application/json\r\n";
    const std::string requests = "HEAD /probe HTTP/1.1\r\nHost: x\r\n" + json + "\r\n" +
                                 "HEAD /probe HTTP/1.1\r\nHost: x\r\n\r\n" +   // no JSON media type
                                 "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n" +    // wrong method
                                 "HEAD /none HTTP/1.1\r\nHost: x\r\n\r\n" +    // unknown path
                                 "POST /echo HTTP/1.1\r\nHost: x\r\n" + json +
                                 "Content-Length: 7\r\nConnection: close\r\n\r\n[1,2,3]";
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 415 Unsupported Media Type\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: POST\r\n"
        "Content-Length: 0\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 7\r\n\r\n[1,2,3]";
    EXPECT_EQ(exchange(server.path(), requests), expected);
}
