/*
 * Runs an HTTPS listener and a plain TCP listener on loopback ports the kernel picks, each with
 * its own thread. TestPki makes the key files first, TlsServer loads them while it is constructed,
 * and each accepted connection then goes through handshake, request head, route lookup and handler
 * on that one thread. Tests register routes and read the recorded requests from their own thread,
 * so both sit behind one mutex. Destroying a listener stops and joins its thread before the socket
 * is closed.
 */
#pragma once
// A small HTTPS server for the download tests: a test CA and a server certificate made with
// openssl at test time, one thread accepting on 127.0.0.1, and per path a handler that writes
// the raw response bytes itself (so a test can send any head, chunking, pause or cut).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "support/ssl_write.hpp"

namespace zerun_test {

// The network namespace the test process started in (the host's, unless the runner put it in
// another); read once, before any test moves the process elsewhere.
inline std::string current_netns()
{
    char buf[64] = {};
    // readlink adds no terminator; the byte kept back and the returned length bound the string. A
    // failed read gives "unknown", so callers still get a comparable value.
    ssize_t n = readlink("/proc/self/ns/net", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("unknown");
}
inline const std::string& host_netns()
{
    // The first call fixes the value for the rest of the process, so it has to come before a test
    // switches namespaces.
    static const std::string ns = current_netns();
    return ns;
}

// A directory with ca.pem, server.pem and server.key (valid for localhost, 127.0.0.1, the
// blocklist server's name and any extra names), removed with the object.
class TestPki {
public:
    // Blocks until openssl has finished and throws if a step fails. Extra names go unescaped into
    // a single-quoted printf format, so they must be plain DNS names. With "a.test" the list
    // becomes DNS:localhost,DNS:blocklist.zerun.invalid,DNS:a.test,IP:127.0.0.1.
    explicit TestPki(const std::vector<std::string>& extra_names = {})
    {
        std::string names = "DNS:localhost,DNS:blocklist.zerun.invalid";
        for (const auto& n : extra_names)
            names += ",DNS:" + n;
        char tmpl[] = "/tmp/blocklist-pki-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // With set -e the first failing command ends the script with its status. The order
        // matters: the CA signs the server's request, and the extensions come from ext.cnf at
        // signing time because the request itself carries no alternative names.
        auto r = zerun_test::run_host(
            "set -e; cd " + dir_ +
            "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=zerun test CA' "
            "-keyout ca.key -out ca.pem 2>/dev/null"
            "; openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key -out server.csr 2>/dev/null"
            "; printf 'subjectAltName=" + names + ",IP:127.0.0.1\\n"
            "basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf"
            "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile ext.cnf -out server.pem 2>/dev/null");
        if (r.status != 0)
            throw std::runtime_error("openssl failed: " + r.err);
    }
    ~TestPki() { zerun_test::run_host("rm -rf " + dir_); }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    std::string ca() const { return dir_ + "/ca.pem"; }
    std::string cert() const { return dir_ + "/server.pem"; }
    std::string key() const { return dir_ + "/server.key"; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// The connection a handler writes its response to.
class Conn {
public:
    // Borrows the session; handle() frees it after the handler returns, so a handler must not keep
    // the Conn.
    explicit Conn(SSL* ssl) : ssl_(ssl) {}
    bool send(std::string_view bytes) { return ssl_write_all(ssl_, bytes); }
    // Sleeps on the server's only thread, so other clients wait too, and so does the server's
    // destructor.
    void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    SSL* ssl_;
};

struct Request {
    // The request target exactly as sent, query included; empty when the head held no two spaces.
    std::string path;
    std::string head; // the request line and header fields as received
};

using Handler = std::function<void(Conn&, const Request&)>;

// A complete response with a declared length.
inline std::string response(int status, std::string_view reason, std::string_view body,
                            std::string_view extra_headers = "")
{
    // Each extra header must bring its own line end, as in "Location: /b\r\n", since the next CRLF
    // closes the head. The length counts bytes: "no such list\n" gives 13. Connection: close
    // matches handle(), which answers one request per connection.
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

class TlsServer {
public:
    // The certificate and key are read into the context here, so the TestPki is not needed once
    // this returns.
    explicit TlsServer(const TestPki& pki)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, pki.cert().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pki.key().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("TLS server setup failed");
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, which makes the kernel choose a free one; getsockname below reads it
        // back for url() and port().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("bind failed");
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, as the loop uses the context and the listening socket at once. A client
        // that connects before the first accept waits in the listen backlog.
        thread_ = std::thread([this] { loop(); });
    }
    ~TlsServer()
    {
        // The loop sees the flag after at most one 50 ms poll, or once a running handler returns.
        // Closing the socket or freeing the context before the join would pull them from under the
        // thread.
        stop_ = true;
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // Can be called while the server runs. A second handler for the same path replaces the first,
    // and the next lookup uses it.
    void route(const std::string& path, Handler h)
    {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(h);
    }
    void serve(const std::string& path, std::string raw_response)
    {
        route(path, [raw = std::move(raw_response)](Conn& c, const Request&) { c.send(raw); });
    }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, so the caller can walk it while more requests arrive.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout is there so that stop_ is checked even when no client comes.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            handle(c);
            close(c);
        }
    }
    // Serves one request. A failed handshake leaves no entry in requests_, while a client that
    // hangs up before finishing its head is recorded with what was read.
    void handle(int c)
    {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buf[4096];
            // The blank line may be split across two reads, so the whole head is searched again
            // each time. A request body is not waited for.
            while (head.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            Request req;
            req.head = head;
            // For "GET /list HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters
            // from 4: "/list". The match against the routes is exact, so "/list?x=1" needs a route
            // of its own.
            auto sp1 = head.find(' ');
            auto sp2 = head.find(' ', sp1 + 1);
            if (sp1 != std::string::npos && sp2 != std::string::npos)
                req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
            // The handler is copied out and called after the lock is released, so it may pause for
            // long, or call route() and requests() itself, without blocking the test or
            // deadlocking.
            Handler h;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
                if (auto it = routes_.find(req.path); it != routes_.end())
                    h = it->second;
            }
            Conn conn(ssl);
            if (h)
                h(conn, req);
            else
                conn.send(response(404, "Not Found", "no such list\n"));
            SSL_shutdown(ssl);
        }
        // SSL_set_fd leaves the descriptor with the caller, so this does not close it; loop()
        // does.
        SSL_free(ssl);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards routes_ and requests_; mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<Request> requests_;
};

// A plain TCP listener that only counts connections: the http leg a redirect must not reach.
class PlainListener {
public:
    PlainListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    // Counted before the reply is written, so a client that has read the answer
                    // finds itself in connections(). The request is not read.
                    ++connections_;
                    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n0.0.0.0/0";
                    (void)!write(c, reply, sizeof reply - 1);
                    close(c);
                }
            }
        });
    }
    ~PlainListener()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

} // namespace zerun_test
