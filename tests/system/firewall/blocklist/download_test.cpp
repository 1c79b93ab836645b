/*
 * Runs the real download code against a TLS server inside the test process and checks the parsed
 * entries or the exact error chain. A static initialiser first moves the process into a private
 * network namespace; without that the tests skip. The fixture then makes a test CA and a server
 * for each test, the test registers canned or scripted answers by path, and fetch() or failure()
 * runs one download against them. Size limits, redirects, status codes and broken transports are
 * each provoked from the server's side.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "system/firewall/blocklist/download.hpp"
#include "support/tls_server.hpp"

using namespace zerun_server;
using namespace zerun_server::system::firewall;
using namespace zerun_server::system::firewall::blocklist::download;
using namespace zerun_test;

namespace {

// The download tests talk to their server over loopback in a network namespace of their own,
// entered before any thread exists so that every thread of the test process shares it.
const bool PRIVATE_NETNS = [] {
    host_netns(); // remembered before leaving
    // Without root the unshare is not even tried. A false result here makes the tests skip instead
    // of fail.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    if (std::system("ip link set lo up") != 0)
        return false;
    // Compares the namespaces themselves, so the flag is not set on the word of the calls above
    // alone.
    return current_netns() != host_netns();
}();

// A macro and not a function, because GTEST_SKIP and ASSERT_NE return from the function they stand
// in. Used in SetUp, either one also keeps the test body from running.
#define REQUIRE_PRIVATE_NETNS()                                                                    \
    do {                                                                                           \
        if (!PRIVATE_NETNS)                                                                        \
            GTEST_SKIP() << "needs root for a private network namespace";                          \
        ASSERT_NE(current_netns(), host_netns());                                                       \
    } while (0)

class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETNS();
        pki_ = std::make_unique<TestPki>();
        server_ = std::make_unique<TlsServer>(*pki_);
    }

    std::vector<BlocklistEntry> fetch(const std::string& path)
    {
        // The test CA is handed over as trust store, since no public root signs the server's
        // certificate. A failed download leaves here as an exception and fails the test.
        return runtime::block_on(download_blocklist(server_->url(path), DownloadSettings{pki_->ca()}));
    }
    // The error chain of a download that must fail.
    std::vector<std::string> failure(const std::string& url, std::optional<std::string> ca = std::nullopt)
    {
        try {
            // Without a ca argument the server's own CA is used, so that a failure comes from the
            // case under test and not from the certificate.
            runtime::block_on(download_blocklist(url, DownloadSettings{ca ? ca : pki_->ca()}));
        } catch (const Error& e) {
            return e.chain();
        }
        // FAIL() would return without a value, which a function with a result does not allow.
        // ADD_FAILURE records the failure and goes on to the return.
        ADD_FAILURE() << "download of " << url << " succeeded";
        return {};
    }
    // If the download succeeded by mistake the chain is empty, and at(0) throws instead of reading
    // past the end.
    std::string first_failure(const std::string& path) { return failure(server_->url(path)).at(0); }

    // Declared before the server, so it is destroyed after it.
    std::unique_ptr<TestPki> pki_;
    std::unique_ptr<TlsServer> server_;
};

TEST_F(Download, GivesTheEntriesAndIdentifiesItself)
{
    zerun_test::LogCapture log;
    server_->serve("/v4.txt", response(200, "OK", "# list\r\n10.0.0.0/8\r\n2001:DB8::1\r\n\r\n192.0.2.1"));
    auto entries = fetch("/v4.txt");
    EXPECT_EQ(entries, (std::vector<BlocklistEntry>{{IpFamily::ipv4, "10.0.0.0/8"},
                                                    {IpFamily::ipv6, "2001:db8::1"},
                                                    {IpFamily::ipv4, "192.0.2.1"}}));
    auto reqs = server_->requests();
    // One download makes exactly one request, with no probe ahead of it.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].head.find("GET /v4.txt HTTP/1.1\r\n"), std::string::npos) << reqs[0].head;
    EXPECT_NE(reqs[0].head.find("\r\nUser-Agent: zerun-server/blocklist-updater\r\n"), std::string::npos)
        << reqs[0].head;
    EXPECT_TRUE(log->contains(log::Level::info, DOWNLOAD_TARGET,
                              "Downloading firewall blocklist from " + server_->url("/v4.txt")));
}

TEST_F(Download, EmptyBodyIsAnEmptyList)
{
    server_->serve("/empty", response(200, "OK", ""));
    EXPECT_TRUE(fetch("/empty").empty());
}

TEST_F(Download, StatusChecksComeBeforeTheLength)
{
    // A 404 that declares a huge body reports the 404; no body is read.
    server_->serve("/gone", "HTTP/1.1 404 Not Found\r\nContent-Length: 10485760\r\nConnection: close\r\n\r\n");
    // The reason text sent here differs from the standard one. The expected message shows that the
    // phrase is derived from the code 500 and not taken from the wire; 599 has no standard phrase
    // and gets a placeholder.
    server_->serve("/broken", response(500, "Whatever", "oops"));
    server_->serve("/busy", response(503, "Service Unavailable", ""));
    server_->serve("/odd", response(599, "Odd", ""));
    EXPECT_EQ(failure(server_->url("/gone")),
              std::vector<std::string>{"Blocklist URL " + server_->url("/gone") + " returned 404 Not Found"});
    EXPECT_EQ(first_failure("/broken"),
              "Blocklist URL " + server_->url("/broken") + " returned unexpected status: 500 Internal Server Error");
    EXPECT_EQ(first_failure("/busy"),
              "Blocklist URL " + server_->url("/busy") + " returned unexpected status: 503 Service Unavailable");
    EXPECT_EQ(first_failure("/odd"),
              "Blocklist URL " + server_->url("/odd") + " returned unexpected status: 599 <unknown status code>");
}

TEST_F(Download, DeclaredLengthLimit)
{
    std::string exact(BLOCKLIST_MAX_BYTES, ' ');
    // Nine bytes are replaced by nine, so the size stays at the limit. The rest is one long blank
    // line, which leaves a single entry.
    exact.replace(0, 9, "10.0.0.1\n");
    server_->serve("/exact", response(200, "OK", exact));
    EXPECT_EQ(fetch("/exact").size(), 1u);

    // One byte more is refused on the head alone: the server sends no body and holds the
    // connection open, so waiting for the body would show as a slow test.
    server_->route("/over", [](Conn& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5242881\r\n\r\n");
        c.pause_ms(3000);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(server_->url("/over")), std::vector<std::string>{"Blocklist response exceeds the maximum size"});
    // The limit lies below the server's pause of 3000 ms, so a client that waited for the body
    // would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(Download, UndeclaredLengthIsCountedWhileStreaming)
{
    // Chunked, no length: the excess lies in the last, unterminated line.
    server_->route("/chunked", [](Conn& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        std::string piece(65536, ' ');
        piece.back() = '\n';
        std::uint64_t sent = 0;
        while (sent + piece.size() <= BLOCKLIST_MAX_BYTES) {
            c.send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
            sent += piece.size();
        }
        // With a limit of 5242880 bytes the loop sends 80 pieces of 65536 and fills it exactly.
        // The padding is then empty and the tail is the single byte that exceeds the limit. A lone
        // "1" is no address either, so the expected error also shows that size is checked first.
        std::string tail(BLOCKLIST_MAX_BYTES - sent, ' ');
        tail += "1";
        c.send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", tail.size(), tail));
    });
    EXPECT_EQ(failure(server_->url("/chunked")), std::vector<std::string>{"Blocklist response exceeds the maximum size"});

    // A character whose bytes arrive in two chunks decodes.
    server_->route("/split", [](Conn& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        c.send("4\r\n# \xe3\x80\r\n");
        c.pause_ms(50);
        // Hex b is 11 bytes: the last byte of the split character, a line feed, the eight of the
        // address and another line feed.
        c.send("b\r\n\x80\n10.0.0.2\n\r\n0\r\n\r\n");
    });
    EXPECT_EQ(fetch("/split"), (std::vector<BlocklistEntry>{{IpFamily::ipv4, "10.0.0.2"}}));
}

TEST_F(Download, BadLineFailsTheList)
{
    std::string body;
    for (int i = 0; i < 3000; ++i)
        body += fmt::format("10.1.{}.{}\n", i / 256, i % 256);
    body += "10.0.0.0/33\n";
    server_->serve("/bad", response(200, "OK", body));
    EXPECT_EQ(failure(server_->url("/bad")),
              (std::vector<std::string>{"Invalid CIDR on line 3001", "Invalid IPv4 CIDR prefix 33"}));
    server_->serve("/latin1", response(200, "OK", "10.0.0.1 # caf\xe9\n"));
    EXPECT_EQ(first_failure("/latin1"), "Blocklist response contains invalid UTF-8");
}

TEST_F(Download, RedirectsOnlyToHttps)
{
    // The relative target is resolved against the https address of the request, so this redirect
    // stays on https.
    server_->serve("/moved", response(302, "Found", "", "Location: /v4.txt\r\n"));
    server_->serve("/v4.txt", response(200, "OK", "10.0.0.1\n"));
    EXPECT_EQ(fetch("/moved"), (std::vector<BlocklistEntry>{{IpFamily::ipv4, "10.0.0.1"}}));

    // A redirect to plain http is not followed, and nothing reaches the http address.
    PlainListener plain;
    server_->serve("/downgrade",
                   response(301, "Moved Permanently", "",
                            "Location: http://127.0.0.1:" + std::to_string(plain.port()) + "/v4.txt\r\n"));
    // The refused redirect comes back as an ordinary response, so it is reported as an unexpected
    // status and not as a transport failure.
    EXPECT_EQ(first_failure("/downgrade"),
              "Blocklist URL " + server_->url("/downgrade") + " returned unexpected status: 301 Moved Permanently");
    // The error alone would not show that the http address was left alone; the connection count
    // does.
    EXPECT_EQ(plain.connections(), 0);
}

TEST_F(Download, AtMostTenRedirects)
{
    // /hop/N redirects to /hop/N-1; /hop/0 is the list.
    for (int i = 1; i <= 11; ++i)
        server_->serve("/hop/" + std::to_string(i),
                       response(307, "Temporary Redirect", "", "Location: /hop/" + std::to_string(i - 1) + "\r\n"));
    server_->serve("/hop/0", response(200, "OK", "192.0.2.9\n"));
    // From /hop/10 it takes ten redirects to reach /hop/0, the most that is allowed. From /hop/11
    // it takes eleven.
    EXPECT_EQ(fetch("/hop/10").size(), 1u);
    auto chain = failure(server_->url("/hop/11"));
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to download firewall blocklist from " + server_->url("/hop/11"));
}

TEST_F(Download, TransportFailures)
{
    // Before any response: the address in the message, the client's error below it.
    auto refused = failure("https://127.0.0.1:1/v4.txt");
    // Nothing listens on port 1 in the private namespace. Two elements mean that a cause follows
    // the message; its wording is left open.
    ASSERT_GE(refused.size(), 2u);
    EXPECT_EQ(refused[0], "Failed to download firewall blocklist from https://127.0.0.1:1/v4.txt");

    // A certificate that the trust store does not vouch for.
    server_->serve("/v4.txt", response(200, "OK", "10.0.0.1\n"));
    // A second CA, which did not sign the certificate that the running server presents.
    TestPki other;
    auto untrusted = failure(server_->url("/v4.txt"), other.ca());
    ASSERT_GE(untrusted.size(), 2u);
    EXPECT_EQ(untrusted[0], "Failed to download firewall blocklist from " + server_->url("/v4.txt"));

    // The body cut short after the head.
    server_->route("/cut", [](Conn& c, const Request&) {
        // Promises 1000 bytes and sends 14. The complete first line must not pass as a short list,
        // so the whole download has to fail.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n10.0.0.1\n10.0.");
    });
    auto cut = failure(server_->url("/cut"));
    ASSERT_GE(cut.size(), 2u);
    EXPECT_EQ(cut[0], "Failed to read blocklist response chunk");
}

} // namespace
