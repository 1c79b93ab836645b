// The key download end to end: a real TLS server on loopback inside the sandbox, reached under a
// test host name mapped in the sandbox's /etc/hosts (IP literals and localhost are refused by the
// address rule), its certificate from a test CA handed to the key client.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "support/sandbox.hpp"
#include "support/tls_server.hpp"
#include "system/setup/config/ssh/key_download.hpp"
#include "test_keys.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::ssh;
using zerun_test::response;

namespace {

const std::string HOST = "keys.zerun.invalid";

std::string head_only(int status, const std::string& reason, const std::string& fields)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n" + fields + "\r\n";
}

std::string redirect(const std::string& location)
{
    return response(302, "Found", "", "Location: " + location + "\r\n");
}

// The key line with a comment that makes the file exactly `size` bytes, line feed included.
std::string key_file_of_size(std::size_t size)
{
    std::string line = zerun_test::ED25519_KEY + " ";
    line += std::string(size - line.size() - 1, 'c');
    return line + "\n";
}

} // namespace

ZERUN_SANDBOX_TEST(KeyDownload, AgainstATlsServerOnLoopback)
{
    // The sandbox's own /etc: the test name points at loopback there only.
    std::remove("/etc/hosts");
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost " << HOST << "\n";

    zerun_test::TestPki pki({HOST});
    zerun_test::TlsServer server(pki);
    zerun_test::PlainListener plain;
    const std::string base = "https://" + HOST + ":" + std::to_string(server.port());
    const std::string exact = key_file_of_size(key_download::SSH_KEY_MAX_BYTES);
    const std::string over = key_file_of_size(key_download::SSH_KEY_MAX_BYTES + 1);
    // A body without a length: it ends when the connection does.
    auto unannounced = [](std::string body) {
        return [body](zerun_test::Conn& c, const zerun_test::Request&) { c.send(head_only(200, "OK", "") + body); };
    };
    server.serve("/alice.pub", response(200, "OK", "\r\n  " + zerun_test::ED25519_KEY + "  \r\nssh-ed25519 SECOND x\n"));
    server.serve("/exact", response(200, "OK", exact));
    server.route("/exact-unannounced", unannounced(exact));
    server.serve("/over", response(200, "OK", over));
    // The announced length alone refuses it: the body never comes.
    server.serve("/over-announced-only", head_only(200, "OK", "Content-Length: 16385\r\n"));
    server.route("/over-unannounced", unannounced(over));
    server.serve("/missing", response(404, "Not Found", zerun_test::ED25519_KEY + "\n"));
    server.serve("/rsa", response(200, "OK", "ssh-rsa " + zerun_test::RSA_DATA + " carol\n"));
    server.serve("/latin1", response(200, "OK", zerun_test::ED25519_KEY + " caf\xe9\n"));
    server.serve("/to-loopback", redirect("https://127.0.0.1:" + std::to_string(server.port()) + "/alice.pub"));
    server.serve("/to-localhost", redirect("https://localhost:" + std::to_string(server.port()) + "/alice.pub"));
    server.serve("/to-http", redirect("http://" + HOST + ":" + std::to_string(plain.port()) + "/alice.pub"));
    // /hop1 to /hop4 redirect to the next, /hop5 once more: four redirects are followed, the fifth
    // is not.
    for (int i = 1; i <= 5; ++i)
        server.serve("/hop" + std::to_string(i), redirect(base + "/hop" + std::to_string(i + 1)));
    server.serve("/hop6", response(200, "OK", zerun_test::ED25519_KEY + "\n"));

    // Long answers shortened, so a failure stays readable.
    auto brief = [](const std::string& s) {
        return s.size() <= 200 ? s : s.substr(0, 100) + "... (" + std::to_string(s.size()) + " bytes)";
    };
    auto fetch = [&](const std::string& path, std::string ca) {
        try {
            return brief(
                runtime::block_on(key_download::download_ssh_key(base + path, key_download::key_client_settings(ca))));
        } catch (const Error& e) {
            std::string text = "error: " + e.message();
            for (const auto& c : e.causes())
                text += " / " + c;
            return text;
        }
    };
    auto requested = [&] {
        std::vector<std::string> paths;
        for (const auto& r : server.requests())
            paths.push_back(r.path);
        return paths;
    };
    const std::string ca = pki.ca();
    const std::string too_large = "error: SSH key response exceeds 16384 bytes";

    EXPECT_EQ(fetch("/alice.pub", ca), zerun_test::ED25519_KEY);
    EXPECT_EQ(fetch("/exact", ca), brief(exact.substr(0, exact.size() - 1)));
    EXPECT_EQ(fetch("/exact-unannounced", ca), brief(exact.substr(0, exact.size() - 1)));
    EXPECT_EQ(fetch("/over", ca), too_large);
    EXPECT_EQ(fetch("/over-announced-only", ca), too_large);
    EXPECT_EQ(fetch("/over-unannounced", ca), too_large);
    EXPECT_EQ(fetch("/missing", ca), "error: Server returned 404 Not Found for " + base + "/missing");
    EXPECT_EQ(fetch("/rsa", ca), "error: Missing key algorithm");
    EXPECT_EQ(fetch("/latin1", ca).rfind("error: SSH key response is not valid UTF-8 / ", 0), 0u);

    // Redirects to refused addresses are not followed: the redirect is the answer.
    for (const char* path : {"/to-loopback", "/to-localhost", "/to-http"}) {
        std::size_t before = server.requests().size();
        EXPECT_EQ(fetch(path, ca), "error: Server returned 302 Found for " + base + path);
        EXPECT_EQ(server.requests().size(), before + 1) << path;
    }
    EXPECT_EQ(plain.connections(), 0);

    std::size_t before = server.requests().size();
    EXPECT_EQ(fetch("/hop2", ca), zerun_test::ED25519_KEY); // four redirects, five requests
    EXPECT_EQ(server.requests().size(), before + 5);
    before = server.requests().size();
    EXPECT_EQ(fetch("/hop1", ca), "error: Server returned 302 Found for " + base + "/hop1");
    std::vector<std::string> paths = requested();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
              (std::vector<std::string>{"/hop1", "/hop2", "/hop3", "/hop4", "/hop5"}));

    // Without the test CA the server's certificate is not trusted.
    EXPECT_EQ(fetch("/alice.pub", "").rfind("error: Request SSH key from " + base + "/alice.pub / ", 0), 0u)
        << fetch("/alice.pub", "");
}
