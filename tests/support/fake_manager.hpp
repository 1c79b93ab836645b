#pragma once
// A stand-in for the management server, for tests and benchmarks that run inside the sandbox: an
// HTTPS server on 127.0.0.1 (port 443 by default, so the build's management-server address works
// unchanged once its host name maps to 127.0.0.1 and the test CA is trusted) that serves managed
// files at their remote paths and answers anything else with 404. Connections are kept open
// between requests, as the real server's are, so a client's connection reuse shows in the
// counters: every request is logged (port, method, target, Host and Authorization fields), and
// accepted connections and completed TLS handshakes are counted.
//
// Only OpenSSL and the standard library: the benchmarks include it as well as the tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ssl_write.hpp"

namespace zerun_test {

// One request as the fake management server received it.
struct ManagerRequest {
    std::uint16_t port = 0;    // the port it came in on
    std::string method;        // "GET"
    std::string target;        // the path (and query) as sent
    std::string host;          // the Host field, empty when none
    std::string authorization; // the Authorization field, empty when none
    bool operator==(const ManagerRequest&) const = default;
};

// The text of a managed file with the usual shell-comment header.
inline std::string managed_file(std::string_view version, std::string_view power, std::string_view remote_dir,
                                std::string_view body = "echo managed\n")
{
    std::string out = "#!/bin/sh\n#Version: " + std::string(version) + "\n";
    if (!power.empty())
        out += "# Power: " + std::string(power) + "\n";
    if (!remote_dir.empty())
        out += "#Path: " + std::string(remote_dir) + "\n";
    return out + std::string(body);
}

class FakeManager {
public:
    // Listens on 127.0.0.1 at each port (0 picks a free one) with the PEM certificate chain and key.
    FakeManager(const std::string& cert_chain, const std::string& key, const std::vector<std::uint16_t>& ports = {443})
    {
        // A client that hangs up while a reply is written must not end the test process.
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert_chain.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("fake management server: TLS setup failed");
        for (std::uint16_t wanted : ports) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(wanted);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
                if (fd >= 0)
                    ::close(fd);
                stop();
                throw std::runtime_error("fake management server: cannot listen on port " + std::to_string(wanted));
            }
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            listeners_.push_back({fd, ntohs(addr.sin_port)});
        }
        for (const Listener& l : listeners_)
            acceptors_.emplace_back([this, l] { accept_loop(l); });
    }
    ~FakeManager() { stop(); }
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    // The port of the i-th listener.
    std::uint16_t port(std::size_t i = 0) const { return listeners_.at(i).port; }

    // A managed file at its remote path ("/Commands/z_tool"): every GET gets 200 and the content.
    void publish(const std::string& path, std::string content) { publish_sequence(path, {std::move(content)}); }
    // Successive GETs of the path get the contents in turn, the last one from then on (a file that
    // changes on the server between one request and the next).
    void publish_sequence(const std::string& path, std::vector<std::string> contents)
    {
        std::lock_guard lock(mutex_);
        routes_[path] = Route{200, "OK", std::move(contents), 0};
    }
    // Every GET of the path gets this status and a short text body.
    void refuse(const std::string& path, int status, std::string reason)
    {
        std::lock_guard lock(mutex_);
        routes_[path] = Route{status, std::move(reason), {"refused\n"}, 0};
    }
    // Forgets every file and the request log and zeroes the counters.
    void reset()
    {
        std::lock_guard lock(mutex_);
        routes_.clear();
        log_.clear();
        connections_ = 0;
        handshakes_ = 0;
    }

    std::vector<ManagerRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Accepted TCP connections and completed TLS handshakes, on all ports, since the last reset.
    int connections() const { return connections_; }
    int handshakes() const { return handshakes_; }

private:
    struct Listener {
        int fd;
        std::uint16_t port;
    };
    struct Route {
        int status;
        std::string reason;
        std::vector<std::string> bodies;
        std::size_t served;
    };

    void stop()
    {
        stop_ = true;
        for (std::thread& t : acceptors_)
            t.join();
        acceptors_.clear();
        std::vector<std::thread> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(conn_threads_);
        }
        for (std::thread& t : open)
            t.join();
        for (const Listener& l : listeners_)
            ::close(l.fd);
        listeners_.clear();
        if (ctx_)
            SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }

    // Waits until fd is readable; false once the server stops.
    bool wait_readable(int fd) const
    {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    void accept_loop(Listener l)
    {
        while (wait_readable(l.fd)) {
            int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            conn_threads_.emplace_back([this, c, port = l.port] { serve(c, port); });
        }
    }

    static std::string field(std::string_view head, std::string_view name)
    {
        std::size_t pos = head.find("\r\n");
        while (pos != std::string_view::npos && pos + 2 < head.size()) {
            std::size_t start = pos + 2;
            std::size_t end = head.find("\r\n", start);
            std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
            std::size_t colon = line.find(':');
            if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                    value.remove_suffix(1);
                return std::string(value);
            }
            pos = end;
        }
        return "";
    }

    // One connection: requests answered in turn until the client closes or asks to close.
    void serve(int c, std::uint16_t port)
    {
        // A client that connects and then says nothing does not hold the server forever.
        timeval limit{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            ++handshakes_;
            std::string buffer;
            bool open = true;
            while (open && !stop_) {
                std::size_t end;
                while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                    if (SSL_pending(ssl) == 0 && !wait_readable(c)) {
                        open = false;
                        break;
                    }
                    char chunk[4096];
                    int n = SSL_read(ssl, chunk, sizeof chunk);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    buffer.append(chunk, static_cast<std::size_t>(n));
                }
                if (!open)
                    break;
                std::string head = buffer.substr(0, end + 2);
                buffer.erase(0, end + 4);
                open = answer(ssl, port, head);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
    }

    // Logs and answers one request; false when the connection is to be closed.
    bool answer(SSL* ssl, std::uint16_t port, const std::string& head)
    {
        ManagerRequest req;
        req.port = port;
        std::size_t sp1 = head.find(' ');
        std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos)
            return false;
        req.method = head.substr(0, sp1);
        req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        req.host = field(head, "Host");
        req.authorization = field(head, "Authorization");
        int status = 404;
        std::string reason = "Not Found";
        std::string body = "no such file\n";
        {
            std::lock_guard lock(mutex_);
            log_.push_back(req);
            if (auto it = routes_.find(req.target); it != routes_.end()) {
                Route& r = it->second;
                status = r.status;
                reason = r.reason;
                body = r.bodies.empty() ? "" : r.bodies[std::min(r.served, r.bodies.size() - 1)];
                ++r.served;
            }
        }
        const bool close = field(head, "Connection") == "close";
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                            "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                            (close ? "Connection: close\r\n" : "") + "\r\n";
        if (req.method != "HEAD")
            reply += body;
        return ssl_write_all(ssl, reply) && !close;
    }

    SSL_CTX* ctx_ = nullptr;
    std::vector<Listener> listeners_;
    std::vector<std::thread> acceptors_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::thread> conn_threads_;
    std::map<std::string, Route> routes_;
    std::vector<ManagerRequest> log_;
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_{0};
};

} // namespace zerun_test
