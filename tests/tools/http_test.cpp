#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>

#include "support/helpers.hpp"
#include "support/sandbox.hpp"
#include "tools/encryption.hpp"
#include "tools/http.hpp"

using zerun_test::error_of;

namespace http = zerun_server::tools::http;
namespace urls = boost::urls;
using zerun_server::Error;

namespace {

std::vector<urls::url> chain_of(std::initializer_list<const char*> urls_text)
{
    std::vector<urls::url> out;
    for (const char* u : urls_text)
        out.emplace_back(urls::parse_uri(u).value());
    return out;
}

bool same_origin(const char* next, const char* from)
{
    return http::same_origin_https_redirect(urls::parse_uri(next).value(), chain_of({from}));
}

} // namespace

TEST(HttpRedirectRule, SameOriginHttpsOnly)
{
    struct Case {
        const char* from;
        const char* next;
        bool follow;
    } cases[] = {
        {"https://mgr.test/a", "https://mgr.test/b", true},
        {"https://mgr.test/a", "https://mgr.test:443/b", true},
        {"https://mgr.test:443/a", "https://mgr.test/b?x=1", true},
        {"https://mgr.test/a", "HTTPS://MGR.Test/b", true},
        {"https://[::1]/a", "https://[0:0:0:0:0:0:0:1]:443/b", true},
        {"https://127.0.0.1/a", "https://127.0.0.1/b", true},
        {"https://mgr.test/a", "http://mgr.test/b", false},
        {"https://mgr.test/a", "http://mgr.test:443/b", false},
        {"https://mgr.test/a", "https://mgr.test:8443/b", false},
        {"https://mgr.test:8443/a", "https://mgr.test/b", false},
        {"https://mgr.test/a", "https://other.test/b", false},
        {"https://mgr.test/a", "https://mgr.test./b", false},
        {"https://mgr.test/a", "https://user@mgr.test/b", false},
        {"https://mgr.test/a", "https://:secret@mgr.test/b", false},
        {"https://mgr.test/a", "https://user:secret@mgr.test/b", false},
        {"https://mgr.test/a", "ftp://mgr.test/b", false},
        {"http://mgr.test/a", "https://mgr.test/b", false}, // the answering address was not https
        {"https://127.0.0.1/a", "https://localhost/b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_origin(c.next, c.from), c.follow) << c.from << " -> " << c.next;
    EXPECT_FALSE(http::same_origin_https_redirect(urls::parse_uri("https://mgr.test/").value(), {}));
}

TEST(HttpRedirectRule, AtMostFourRedirects)
{
    auto next = urls::parse_uri("https://mgr.test/next").value();
    std::vector<urls::url> chain;
    for (int i = 1; i <= 6; ++i) {
        chain.emplace_back(urls::parse_uri("https://mgr.test/" + std::to_string(i)).value());
        EXPECT_EQ(http::redirect_policy(next, chain),
                  i <= 4 ? http::RedirectAction::follow : http::RedirectAction::stop)
            << "chain of " << i;
    }
    EXPECT_EQ(http::redirect_policy(urls::parse_uri("http://mgr.test/").value(), chain_of({"https://mgr.test/"})),
              http::RedirectAction::stop);
}

TEST(HttpClient, BuildSharingAndRefusalsWithoutNetwork)
{
    // Callers racing for the shared client all get the one client.
    std::vector<std::future<std::shared_ptr<http::Client>>> racers;
    for (int i = 0; i < 8; ++i)
        racers.push_back(std::async(std::launch::async, [] { return http::shared_http_client(); }));
    std::set<http::Client*> seen;
    for (auto& r : racers)
        seen.insert(r.get().get());
    EXPECT_EQ(seen.size(), 1u);
    const auto& s = http::shared_http_client()->settings();
    EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(s.total_timeout, std::chrono::milliseconds(10000));
    EXPECT_TRUE(s.user_agent.empty());
    EXPECT_TRUE(s.ca_file.empty());

    http::ClientSettings bad;
    bad.ca_file = "/nonexistent/zerun-test-ca.pem";
    Error e = error_of([&] { http::Client::build(bad); });
    EXPECT_EQ(e.message(), "Failed to build HTTP client");
    EXPECT_FALSE(e.causes().empty());

    // Only https is spoken, whatever the address asks for; nothing is contacted.
    auto client = http::shared_http_client();
    for (const char* url : {"http://127.0.0.1:9/", "ftp://127.0.0.1:9/", "file:///etc/hostname"}) {
        Error refused = error_of([&] { client->send({.url = url}); });
        EXPECT_EQ(refused.message().rfind("Request to ", 0), 0u) << url << ": " << refused.message();
    }
    EXPECT_EQ(error_of([&] { client->send({.url = "not a url"}); }).message(), "Invalid request URL not a url");

    http::Response r;
    r.headers = {{"Content-Type", "text/plain"}, {"content-length", "42"}, {"X-Dup", "1"}, {"x-dup", "2"}};
    EXPECT_EQ(r.header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(r.header("x-DUP"), "1");
    EXPECT_EQ(r.content_length(), 42u);
    EXPECT_FALSE(r.header("location"));
    r.headers = {{"Content-Length", "4x"}};
    EXPECT_FALSE(r.content_length());
}

// ---------------------------------------------------------------------------------------------
// Against real TLS servers on loopback, inside the sandbox's own network namespace. The outer
// test sets the namespace up (test CA in the system trust store of the /etc overlay, test host
// names in its /etc/hosts, a DROP rule, the servers) and runs this binary's HttpsInside tests
// there; outside the sandbox those skip.

namespace {

struct Fetched {
    http::Response response;
    std::string body;
    int heads = 0;
};

Fetched fetch(const http::Client& client, http::Request request)
{
    Fetched f;
    http::ResponseHandler handler{
        [&](const http::Response&) { ++f.heads; },
        [&](std::string_view chunk) { f.body.append(chunk); },
    };
    f.response = client.send(request, handler);
    return f;
}

std::string to_url(const std::string& target)
{
    std::string q;
    for (char c : target) {
        if (isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-')
            q.push_back(c);
        else
            q += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return "https://mgr.test/to?" + q;
}

} // namespace

TEST(HttpsInside, FourRedirectsFollowedTheFifthReturned)
{
    ZERUN_REQUIRE_INNER();
    auto client = http::shared_http_client();
    Fetched four = fetch(*client, {.url = "https://mgr.test/chain/4"});
    EXPECT_EQ(four.response.status, 200);
    EXPECT_EQ(four.response.url, "https://mgr.test/chain/0");
    EXPECT_EQ(four.body, "end of chain"); // no redirect body reaches the sink
    EXPECT_EQ(four.heads, 1);

    Fetched five = fetch(*client, {.url = "https://mgr.test/chain/5"});
    EXPECT_EQ(five.response.status, 302);
    EXPECT_EQ(five.response.url, "https://mgr.test/chain/1");
    EXPECT_EQ(five.response.header("location"), "/chain/0");
    EXPECT_EQ(five.body, "moved\n");
    EXPECT_EQ(five.heads, 1);

    // The same requests reused one connection from the pool.
    std::string before = fetch(*client, {.url = "https://mgr.test/connections"}).body;
    fetch(*client, {.url = "https://mgr.test/chain/2"});
    std::string after = fetch(*client, {.url = "https://mgr.test/connections"}).body;
    EXPECT_EQ(before, after);
}

TEST(HttpsInside, RedirectsLeavingTheOriginAreReturned)
{
    ZERUN_REQUIRE_INNER();
    auto client = http::shared_http_client();
    for (const char* target : {"http://mgr.test/chain/0", "https://mgr.test:8443/chain/0", "https://other.test/chain/0",
                               "https://user@mgr.test/chain/0", "https://:pw@mgr.test/chain/0"}) {
        std::string from = to_url(target);
        Fetched f = fetch(*client, {.url = from});
        EXPECT_EQ(f.response.status, 302) << target;
        EXPECT_EQ(f.response.url, from) << target;
        EXPECT_EQ(f.response.header("location"), target);
        EXPECT_EQ(f.body, "moved\n") << target;
    }
    for (const char* target : {"https://mgr.test:443/chain/0", "https://MGR.TEST/chain/0"}) {
        Fetched f = fetch(*client, {.url = to_url(target)});
        EXPECT_EQ(f.response.status, 200) << target;
        EXPECT_EQ(f.response.url, "https://mgr.test/chain/0") << target;
    }
}

TEST(HttpsInside, BasicAuthHeadersAndUserAgent)
{
    ZERUN_REQUIRE_INNER();
    namespace enc = zerun_server::tools::encryption;
    auto client = http::shared_http_client();
    // A colon in the user name must not move the split between user name and password.
    http::Request auth{.url = "https://mgr.test/auth", .basic_auth = http::BasicAuth{"ad:min", "p:ss w\xc3\xb6rd"}};
    EXPECT_EQ(fetch(*client, auth).body, "Basic " + enc::base64_encode("ad:min:p:ss w\xc3\xb6rd"));
    EXPECT_EQ(fetch(*client, {.url = "https://mgr.test/auth"}).body, "none");
    // Credentials survive a followed same-origin redirect.
    auth.url = to_url("/auth");
    EXPECT_EQ(fetch(*client, auth).body, "Basic " + enc::base64_encode("ad:min:p:ss w\xc3\xb6rd"));

    std::string echo = fetch(*client, {.url = "https://mgr.test/echo", .headers = {{"X-Probe", "42"}}}).body;
    EXPECT_NE(echo.find("X-Probe: 42\n"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("User-Agent"), std::string::npos) << echo;

    // A client of its own: user agent, any https redirect up to its limit, and credentials that
    // stay behind when a redirect leaves their origin.
    http::ClientSettings own;
    own.total_timeout = std::chrono::seconds(30);
    own.user_agent = "zerun-server/blocklist-updater";
    own.max_redirects = 2;
    auto mine = http::Client::build(own);
    EXPECT_NE(fetch(*mine, {.url = "https://mgr.test/echo"}).body.find("User-Agent: zerun-server/blocklist-updater\n"),
              std::string::npos);
    EXPECT_EQ(fetch(*mine, {.url = "https://mgr.test/chain/2"}).response.status, 200);
    Error too_many = error_of([&] { fetch(*mine, {.url = "https://mgr.test/chain/3"}); });
    EXPECT_EQ(too_many.message(), "Request to https://mgr.test/chain/1 failed");
    EXPECT_NE(too_many.causes().at(0).find("too many redirects"), std::string::npos);
    Fetched away = fetch(*mine, {.url = to_url("https://other.test/auth"),
                                 .headers = {{"Authorization", "Bearer x"}},
                                 .basic_auth = http::BasicAuth{"u", "p"}});
    EXPECT_EQ(away.response.url, "https://other.test/auth");
    EXPECT_EQ(away.body, "none");
    EXPECT_EQ(fetch(*mine, {.url = to_url("http://mgr.test/chain/0")}).response.status, 302);
}

TEST(HttpsInside, SinksStreamAndMayAbort)
{
    ZERUN_REQUIRE_INNER();
    auto client = http::shared_http_client();
    // A body larger than the read size arrives whole, in several chunks.
    std::size_t total = 0, chunks = 0;
    http::ResponseHandler count{nullptr, [&](std::string_view c) { total += c.size(), ++chunks; }};
    http::Response r = client->send({.url = "https://mgr.test/bytes/3000000"}, count);
    EXPECT_EQ(r.content_length(), 3000000u);
    EXPECT_EQ(total, 3000000u);
    EXPECT_GT(chunks, 1u);

    // A size limit enforced while reading: the sink's own error comes back unchanged.
    std::size_t seen = 0;
    http::ResponseHandler limited{nullptr, [&](std::string_view c) {
                                      seen += c.size();
                                      if (seen > 100000)
                                          throw Error("Download exceeds 100000 bytes");
                                  }};
    Error e = error_of([&] { client->send({.url = "https://mgr.test/bytes/50000000"}, limited); });
    EXPECT_EQ(e.message(), "Download exceeds 100000 bytes");
    EXPECT_LT(seen, 1000000u);

    // The head comes first: refusing it means no body byte is delivered.
    bool body_seen = false;
    http::ResponseHandler refuse{[](const http::Response& h) {
                                     if (h.status != 404)
                                         throw Error(fmt::format("status {}", h.status));
                                 },
                                 [&](std::string_view) { body_seen = true; }};
    EXPECT_EQ(error_of([&] { client->send({.url = "https://mgr.test/bytes/10"}, refuse); }).message(), "status 200");
    EXPECT_FALSE(body_seen);
    EXPECT_EQ(client->send({.url = "https://mgr.test/missing"}, refuse).status, 404);

    // The asynchronous form, and a HEAD request that has no body.
    Fetched f;
    auto head = zerun_server::runtime::block_on(client->send_async(
        {.method = "HEAD", .url = "https://mgr.test/bytes/777"},
        {[&](const http::Response&) { ++f.heads; }, [&](std::string_view c) { f.body.append(c); }}));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_length(), 777u);
    EXPECT_EQ(f.heads, 1);
    EXPECT_EQ(f.body, "");
}

TEST(HttpsInside, UntrustedCertificateRefused)
{
    ZERUN_REQUIRE_INNER();
    auto client = http::shared_http_client();
    Error e = error_of([&] { client->send({.url = "https://untrusted.test:9444/chain/0"}); });
    EXPECT_EQ(e.message(), "Request to https://untrusted.test:9444/chain/0 failed");
    EXPECT_FALSE(e.causes().empty());
    // The same server name on the trusted certificate is fine; a name the certificate does not
    // carry is not.
    EXPECT_EQ(fetch(*client, {.url = "https://other.test/chain/0"}).response.status, 200);
    EXPECT_THROW(client->send({.url = "https://untrusted.test/chain/0"}), Error);
}

TEST(HttpsInside, ConnectAndTotalLimits)
{
    ZERUN_REQUIRE_INNER();
    using namespace std::chrono;
    auto client = http::shared_http_client();
    auto timed = [&](const char* url) {
        auto start = steady_clock::now();
        Error e = error_of([&] { client->send({.url = url}); });
        return std::make_pair(duration_cast<milliseconds>(steady_clock::now() - start).count(), e);
    };
    // Both at once, on the one client: packets dropped (the connect limit), and a server that
    // completes TLS and then never answers (the total limit).
    auto dropped = std::async(std::launch::async, timed, "https://mgr.test:4444/");
    auto silent = std::async(std::launch::async, timed, "https://mgr.test:9443/");
    auto [drop_ms, drop_err] = dropped.get();
    auto [silent_ms, silent_err] = silent.get();
    EXPECT_GE(drop_ms, 4900);
    EXPECT_LT(drop_ms, 7000);
    EXPECT_GE(silent_ms, 9900);
    EXPECT_LT(silent_ms, 12000);
    EXPECT_EQ(drop_err.message(), "Request to https://mgr.test:4444/ failed");
    EXPECT_EQ(silent_err.message(), "Request to https://mgr.test:9443/ failed");
    EXPECT_NE(drop_err.causes().at(0).find("onnect"), std::string::npos) << drop_err.causes().at(0);
    EXPECT_NE(silent_err.causes().at(0).find("timed out"), std::string::npos) << silent_err.causes().at(0);
}

TEST(HttpsSandbox, ClientAgainstLoopbackServers)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    const std::string server = std::string(ZERUN_TEST_SOURCE_DIR) + "/tools/https_test_server.py";
    const std::string script = R"(
set -e
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
cd /run/sandbox
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj "/CN=zerun test CA" 2>/dev/null
openssl req $ec -keyout server.key -out server.csr -subj "/CN=mgr.test" 2>/dev/null
printf 'subjectAltName=DNS:mgr.test,DNS:other.test\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext 2>/dev/null
openssl req -x509 $ec -keyout untrusted.key -out untrusted.pem -days 2 -subj "/CN=untrusted.test" \
    -addext subjectAltName=DNS:untrusted.test 2>/dev/null
# The system trust store and host names, inside the /etc overlay only (removed first, so a
# symbolic link there is replaced, not written through).
rm -f /etc/ssl/certs/ca-certificates.crt /etc/hosts
cat ca.pem > /etc/ssl/certs/ca-certificates.crt
printf '127.0.0.1 localhost\n127.0.0.1 mgr.test other.test untrusted.test\n' > /etc/hosts
iptables -A INPUT -i lo -p tcp --dport 4444 -j DROP
python3 )" + server + R"( --ready ready \
    --listen 443:server.pem:server.key --listen 8443:server.pem:server.key \
    --listen 9444:untrusted.pem:untrusted.key --silent 9443:server.pem:server.key \
    > server.log 2>&1 &
srv=$!
for i in $(seq 100); do [ -e ready ] && break; sleep 0.1; done
[ -e ready ] || { cat server.log >&2; kill $srv; exit 90; }
set +e
)" + zerun_test::inner_command("HttpsInside.*") + R"( 2>&1
rc=$?
kill $srv
exit $rc
)";
    auto r = box.run(script);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 6 tests."), std::string::npos) << r.out;
}
