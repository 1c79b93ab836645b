// Downloads into files and small remote texts. The naming and limit helpers are checked directly;
// everything that talks HTTPS runs against a real TLS server on loopback inside the sandbox (its
// CA in the sandbox's system trust store, the management server's name mapped to 127.0.0.1), so
// the shared client itself is what is tested. The outer test sets that up and runs this binary's
// DownloadInside tests there, then the real binary's `download` command.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "error.hpp"
#include "manager/credentials.hpp"
#include "manager/downloader/download.hpp"
#include "manager/downloader/remote.hpp"
#include "manager/downloader/url.hpp"
#include "support/capture.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "tools/encryption.hpp"

using namespace zerun_server;
using namespace zerun_server::manager::downloader;
using namespace zerun_server::manager::downloader::download;
namespace fs = std::filesystem;
using zerun_test::error_of;
using zerun_test::slurp;
using zerun_test::spit;
namespace http = zerun_server::tools::http;

namespace {




// Names come back sorted because directory iteration has no fixed order, so a test can compare the
// result with a literal list. Dot files are included, which is what makes a leftover
// ".tool.sh.download..." file show up.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(DownloadNaming, TemporaryPathsAndLimits)
{
    // The process id is part of the expected name, so it has to be read in this process before the
    // pattern is built.
    std::string pid = std::to_string(::getpid());
    // The temporary file must sit in the target's own directory, since a rename can replace the
    // target in one step only within one file system.
    std::regex beside("/srv/zerun/scripts/\\.tool\\.sh\\.download\\." + pid + "\\.[0-9]{19,}\\.tmp");
    EXPECT_TRUE(std::regex_match(download_temp_path("/srv/zerun/scripts/tool.sh"), beside));
    // A bare name must give a bare temporary name. The whole string has to match, so a leading
    // "./" or any directory would fail here.
    EXPECT_TRUE(std::regex_match(download_temp_path("tool.sh"), std::regex("\\.tool\\.sh\\.download\\..*\\.tmp")));
    // "/" has no parent and fails on that first, while "/tmp/.." has a parent but no usable last
    // component. A last component that is not valid UTF-8 counts as missing too.
    EXPECT_EQ(error_of([] { download_temp_path("/"); }).message(), "Download target has no parent directory");
    EXPECT_EQ(error_of([] { download_temp_path("/tmp/.."); }).message(), "Download target is missing a file name");
    EXPECT_EQ(error_of([] { download_temp_path("/tmp/\xff"); }).message(), "Download target is missing a file name");

    // No announced length is no reason to refuse. The amount then has to be checked while the body
    // is read, which the "/over" route exercises.
    EXPECT_NO_THROW(check_content_length(std::nullopt, DOWNLOAD_SIZE_LIMIT));
    // The limit is inclusive: 104857600 passes and 104857601 is the first length refused.
    EXPECT_NO_THROW(check_content_length(DOWNLOAD_SIZE_LIMIT, DOWNLOAD_SIZE_LIMIT));
    EXPECT_EQ(error_of([] { check_content_length(DOWNLOAD_SIZE_LIMIT + 1, DOWNLOAD_SIZE_LIMIT); }).message(),
              "Download exceeds 104857600 bytes");
    EXPECT_EQ(download_too_large_error(65536).message(), "Download exceeds 65536 bytes");

    // The text is made from the number alone. 599 has no standard reason phrase and gets the
    // placeholder instead of an error.
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");

    // A null client is enough here because the request is only built and inspected, not sent. The
    // mixed-case scheme and host must come out in lower case, with path and query unchanged.
    auto req = basic_auth_header(prepare_get(nullptr, validate_https_url("HTTPS://Mgr.Example/a?b")), "ad:min", "p\xc3\xb6");
    EXPECT_EQ(req.request.url, "https://mgr.example/a?b");
    ASSERT_EQ(req.request.headers.size(), 1u);
    EXPECT_EQ(req.request.headers[0].first, "Authorization");
    // User and password are joined with a colon and encoded as they are: the colon inside "ad:min"
    // is not escaped and the UTF-8 bytes of the password are kept.
    EXPECT_EQ(req.request.headers[0].second, "Basic " + tools::encryption::base64_encode("ad:min:p\xc3\xb6"));
    // An empty user name before the colon still counts as credentials in the URL.
    EXPECT_EQ(error_of([] { validate_https_url("https://:pw@h/x"); }).message(), "URL must not include credentials");
}

// ---- against the loopback server, inside the sandbox --------------------------------------------

namespace {

// Both variables must be present, because the fixture overwrites files under /etc. An ordinary run
// of this binary lacks the first one, which the outer test sets on its command line, and skips the
// suite.
bool inside_fixture() { return std::getenv("ZERUN_DOWNLOAD_FIXTURE") && std::getenv("ZERUN_SANDBOX"); }

// Builds a response head without working out a length, so a test can announce a wrong one or none.
// The extra text must consist of complete header lines ending in CRLF, because the blank line that
// closes the head is appended right after it.
std::string head_only(int status, std::string_view reason, std::string_view extra)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nConnection: close\r\n" +
           std::string(extra) + "\r\n";
}

// A body of n bytes sent in pieces, with no length announced (it ends when the connection does).
void stream_bytes(zerun_test::Conn& c, std::uint64_t n)
{
    // One shared buffer of 1048576 bytes serves all calls. The download limit is exactly 100 such
    // pieces, and one byte more adds a last piece of length 1.
    static const std::string piece(1 << 20, 'z');
    // A failed send means the client has gone, so the handler just returns. That is expected when
    // the client stops reading at its limit.
    if (!c.send(head_only(200, "OK", "")))
        return;
    while (n > 0) {
        // The minimum is taken in 64 bits before narrowing, so the cast can't cut off a large
        // remainder. For 65537 bytes the first piece is already the whole body.
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size()));
        if (!c.send(std::string_view(piece).substr(0, k)))
            return;
        n -= k;
    }
}

// Holds the loopback server, its certificates and the download directory for the whole suite. It
// is built once, since creating it rewrites the sandbox's trust store and host names.
struct Server {
    // Must stay declared before the TLS server, which is constructed from it: members are
    // initialised in declaration order. The name given here is the one url() puts into requests.
    zerun_test::TestPki pki{{manager_host()}};
    zerun_test::TlsServer tls{pki};
    std::string dir;

    // The old files are removed before the new ones are written, so nothing is written through a
    // link that may be in their place. The check is EXPECT and not ASSERT because a constructor
    // can't use Google Test's fatal assertions.
    Server()
    {
        // The sandbox's trust store and host names (its /etc is an overlay).
        EXPECT_EQ(std::system(("rm -f /etc/ssl/certs/ca-certificates.crt /etc/hosts && cp " + pki.ca() +
                               " /etc/ssl/certs/ca-certificates.crt && printf '127.0.0.1 localhost " + manager_host() +
                               "\\n' > /etc/hosts")
                                  .c_str()),
                  0);
        using zerun_test::response;
        tls.serve("/file", response(200, "OK", "new content\n"));
        tls.serve("/empty", response(200, "OK", ""));
        // The reason phrase is deliberately not the standard one. The test expects "404 Not
        // Found", which shows that the server's wording does not reach the error message.
        tls.serve("/missing", response(404, "Gone Fishing", "no such file\n"));
        tls.serve("/odd", response(599, "Whatever", "odd\n"));
        // The redirect leads from https to plain http. A client that followed it would not report
        // the 302 that the test expects.
        tls.serve("/moved", response(302, "Found", "", "Location: http://" + manager_host() + "/file\r\n"));
        // Announces one byte more than the limit but sends five, so the size error can come only
        // from the header and not from counting the body.
        tls.serve("/announced", head_only(200, "OK", "Content-Length: 104857601\r\n") + "short");
        // Sends 400000 of the 1000000 bytes announced and then closes, so the failure comes in the
        // middle of the body, after a good status.
        tls.serve("/cut", head_only(200, "OK", "Content-Length: 1000000\r\n") + std::string(400000, 'c'));
        // These two routes differ by one byte and announce no length, so they test the count kept
        // while reading: the first must be stored and the second refused.
        tls.route("/limit", [](zerun_test::Conn& c, const zerun_test::Request&) { stream_bytes(c, DOWNLOAD_SIZE_LIMIT); });
        tls.route("/over", [](zerun_test::Conn& c, const zerun_test::Request&) { stream_bytes(c, DOWNLOAD_SIZE_LIMIT + 1); });
        // Sends the received Authorization value back as the body, or "none" without one, so a
        // test can read from the downloaded file what the client sent.
        tls.route("/auth", [](zerun_test::Conn& c, const zerun_test::Request& r) {
            std::smatch m;
            std::string value = std::regex_search(r.head, m, std::regex("\r\nAuthorization: ([^\r]*)\r\n"))
                                    ? m[1].str()
                                    : "none";
            c.send(zerun_test::response(200, "OK", value));
        });
        // The three routes from here surround the smaller limit for remote texts: exactly 65536
        // bytes, 65537 announced, and 65537 streamed with no length.
        tls.serve("/meta/exact", response(200, "OK", std::string(65536, 'm')));
        tls.serve("/meta/announced", head_only(200, "OK", "Content-Length: 65537\r\n"));
        tls.route("/meta/streamed", [](zerun_test::Conn& c, const zerun_test::Request&) { stream_bytes(c, 65537); });
        // The text before the first bad byte, "Version: 1.0 ", is 13 bytes long, which gives the
        // index 13 in the expected error. The byte 0xE9 would have to be followed by a
        // continuation byte, but a "t" follows.
        tls.serve("/meta/latin1", response(200, "OK", "Version: 1.0 \xe9t\xe9\n"));
        tls.serve("/meta/missing", response(404, "Not Found", "not here\n"));
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/zerun-download-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~Server() { fs::remove_all(dir); }

    std::string url(const std::string& path) const
    {
        return "https://" + manager_host() + ":" + std::to_string(tls.port()) + path;
    }
    // Goes through the same validation and shared client as the real code. Nothing is sent until
    // the prepared request is handed to one of the functions below.
    PreparedRequest get(const std::string& path) const
    {
        return prepare_get(http::shared_http_client(), validate_https_url(url(path)));
    }
    // The last argument is the context an error gets when sending itself fails. It plays no part
    // once a response has arrived.
    void download(const std::string& path, const std::string& target) const
    {
        runtime::block_on(download_file(get(path), target, std::string(SEND_WITHOUT_LOGIN)));
    }
    std::string metadata(const std::string& path) const
    {
        // The empty last argument means no status test, so a 404 page is returned as text like any
        // other body.
        return runtime::block_on(remote::fetch_remote_metadata(get(path), "Failed to send request for remote version", {}));
    }
};

class DownloadInside : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Outside the sandbox the pointer stays null. Tests are then skipped in SetUp before they
        // use it, and deleting null at the end does nothing.
        if (inside_fixture())
            server = new Server();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        // The skip returns from SetUp at once, so neither the lines below nor the test body run
        // with a null server. The umask is fixed because the mode check expects 0666 without 022,
        // which is 0644.
        if (!inside_fixture())
            GTEST_SKIP() << "runs inside the download sandbox fixture only";
        ::umask(022);
        // Starts each test with an empty directory at the same path, since the tests compare
        // complete listings and a file left by an earlier one would break them.
        fs::remove_all(server->dir);
        fs::create_directories(server->dir);
        target = server->dir + "/tool.sh";
    }
    static Server* server;
    std::string target;
};
Server* DownloadInside::server = nullptr;

} // namespace

TEST_F(DownloadInside, ReplacesTheTargetWhole)
{
    // The old file gets mode 0755 so that the mode check below can tell a new file from an old one
    // that was rewritten in place.
    spit(target, "old\n");
    ::chmod(target.c_str(), 0755);
    server->download("/file", target);
    EXPECT_EQ(slurp(target), "new content\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The new file has the default mode: the execute bits of the file it replaced are not carried
    // over.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(listing(server->dir), std::vector<std::string>{"tool.sh"});

    // An empty body is a valid download. It must replace the 12 bytes stored before and not be
    // taken for a failure.
    server->download("/empty", target);
    EXPECT_EQ(slurp(target), "");

    // Exactly the limit is stored (streamed, no length announced).
    server->download("/limit", target);
    // The full 104857600 bytes must arrive, which the server sends as 100 pieces of 1 MiB.
    EXPECT_EQ(fs::file_size(target), DOWNLOAD_SIZE_LIMIT);
    EXPECT_EQ(listing(server->dir), std::vector<std::string>{"tool.sh"});
}

TEST_F(DownloadInside, RefusedAnswersLeaveTheTargetAndNoTemporaryFile)
{
    const std::string u = server->url("");
    struct Case {
        std::string path;
        std::string error;
        std::string cause; // start of the first cause, when one is checked
    };
    // An empty last field means that no cause is checked. The two size errors have the same text
    // although one comes from the announced length and the other from counting.
    const Case cases[] = {
        {"/missing", "Failed to download file from " + u + "/missing with status 404 Not Found", ""},
        {"/odd", "Failed to download file from " + u + "/odd with status 599 <unknown status code>", ""},
        {"/moved", "Failed to download file from " + u + "/moved with status 302 Found", ""},
        {"/announced", "Download exceeds 104857600 bytes", ""},
        {"/over", "Download exceeds 104857600 bytes", ""},
        {"/cut", "Failed to read response chunk", "Request to " + u + "/cut failed"},
    };
    for (const auto& c : cases) {
        // Puts the old content back for each case, so the check after it shows what this case did
        // and not what an earlier one left.
        spit(target, "old\n");
        // Counted before the call so that the difference can be checked afterwards: exactly one
        // request per case means a refused or broken answer is not retried.
        std::size_t before = server->tls.requests().size();
        Error e = error_of([&] { server->download(c.path, target); });
        EXPECT_EQ(e.message(), c.error) << c.path;
        if (!c.cause.empty()) {
            // Stops the test when there are no causes, as the next line would otherwise index an
            // empty list.
            ASSERT_FALSE(e.causes().empty()) << c.path;
            EXPECT_EQ(e.causes()[0], c.cause) << c.path;
        }
        EXPECT_EQ(server->tls.requests().size(), before + 1) << c.path;
        // The old content must survive even for "/cut" and "/over", where part of the body has
        // already arrived when the error occurs.
        EXPECT_EQ(slurp(target), "old\n") << c.path;
        EXPECT_EQ(listing(server->dir), std::vector<std::string>{"tool.sh"}) << c.path;
    }
    // Nothing listening: the send fails under the caller's context.
    auto nowhere = prepare_get(http::shared_http_client(), validate_https_url("https://127.0.0.1:1/x"));
    // The message is the context passed in, and the cause below names the URL. The target from the
    // last case is not touched.
    Error e = error_of([&] { runtime::block_on(download_file(nowhere, target, std::string(SEND_WITHOUT_LOGIN))); });
    EXPECT_EQ(e.message(), "Failed to send request without login data");
    EXPECT_EQ(e.causes().at(0), "Request to https://127.0.0.1:1/x failed");

    // A directory where the target should be: the rename fails, the temporary file goes.
    fs::create_directory(server->dir + "/adir");
    // The download itself succeeds here and fails at the last step, because a file can't be
    // renamed over a directory. The temporary file is complete by then and has to be removed all
    // the same.
    e = error_of([&] { server->download("/file", server->dir + "/adir"); });
    EXPECT_EQ(e.message(), "Failed to replace download target");
    // "tool.sh" is still there from the cases above. A temporary file for "adir" would appear as a
    // third name.
    EXPECT_EQ(listing(server->dir), (std::vector<std::string>{"adir", "tool.sh"}));
    // A missing directory: the temporary file cannot be created.
    e = error_of([&] { server->download("/file", server->dir + "/nodir/x"); });
    EXPECT_EQ(e.message(), "Failed to open temporary download file");
}

TEST_F(DownloadInside, SymbolicLinksAtOrAboveTheTargetAreRefused)
{
    // The link's destination gets known content, so that a write that followed the link would be
    // seen at the end.
    spit(server->dir + "/real", "keep\n");
    fs::create_symlink(server->dir + "/real", target);
    Error e = error_of([&] { server->download("/file", target); });
    // A link as the target itself and a link among its parent directories are refused with
    // different messages. The first names the path, the second doesn't.
    EXPECT_EQ(e.message(), "Refusing to write to symlink " + target);
    fs::create_directory(server->dir + "/sub");
    fs::create_directory_symlink(server->dir + "/sub", server->dir + "/linked");
    e = error_of([&] { server->download("/file", server->dir + "/linked/tool.sh"); });
    EXPECT_EQ(e.message(), "path component is a symlink");
    EXPECT_EQ(slurp(server->dir + "/real"), "keep\n");
    // Both links are still links with nothing beside them, so the refusals left no temporary file
    // in this directory. The next check says the same of the directory behind "linked".
    EXPECT_EQ(listing(server->dir), (std::vector<std::string>{"linked", "real", "sub", "tool.sh"}));
    EXPECT_TRUE(fs::is_empty(server->dir + "/sub"));
}

TEST_F(DownloadInside, LoginOnlyWhenAskedFor)
{
    namespace creds = manager::credentials;
    // Removes any stored login, so the first call has to fail for lack of one.
    fs::remove_all("/etc/zerun");
    std::size_t before = server->tls.requests().size();
    Error e = error_of([&] { runtime::block_on(download_file_with_login(server->url("/auth"), target)); });
    EXPECT_EQ(e.message(), "Legacy manager credentials are not configured. Use `zerun-server credentials set`.");
    EXPECT_EQ(e.causes().at(0), "No credentials stored for legacy_manager");
    EXPECT_EQ(server->tls.requests().size(), before); // nothing sent without a login
    // Still no login is stored at this point, yet the error is about the scheme: the URL is
    // checked before the credentials are looked up.
    e = error_of([&] { runtime::block_on(download_file_with_login("http://" + manager_host() + "/auth", target)); });
    EXPECT_EQ(e.message(), "URL must use https");

    // The colon in the user name and the non-ASCII password show that both come back from the
    // store unchanged and reach the header as they are.
    creds::set_credentials("legacy_manager", "ad:min", "s3cr\xc3\xa9t");
    runtime::block_on(download_file_with_login(server->url("/auth"), target));
    EXPECT_EQ(slurp(target), "Basic " + tools::encryption::base64_encode("ad:min:s3cr\xc3\xa9t"));
    // A login is stored by now, but the plain download must still send no Authorization header.
    server->download("/auth", target);
    EXPECT_EQ(slurp(target), "none");
    // Clears the stored login again, so it can't affect tests that run later in the same sandbox.
    fs::remove_all("/etc/zerun");
}

TEST_F(DownloadInside, RemoteTextLimitsAndEncoding)
{
    // Exactly 65536 bytes are accepted, so this limit is inclusive like the one for files.
    EXPECT_EQ(server->metadata("/meta/exact"), std::string(65536, 'm'));
    EXPECT_EQ(error_of([&] { server->metadata("/meta/announced"); }).message(), "Download exceeds 65536 bytes");
    EXPECT_EQ(error_of([&] { server->metadata("/meta/streamed"); }).message(), "Download exceeds 65536 bytes");
    Error bad = error_of([&] { server->metadata("/meta/latin1"); });
    EXPECT_EQ(bad.message(), "Response text was not valid UTF-8");
    EXPECT_EQ(bad.causes().at(0), "invalid utf-8 sequence from index 13");
    // The status is the caller's business: an error page comes back as text...
    EXPECT_EQ(server->metadata("/meta/missing"), "not here\n");
    // ...unless the caller's own test refuses it, with its own message, before anything is read.
    auto check = [](const http::Response& h) {
        if (h.status != 200)
            throw Error(fmt::format("Failed to get remote version: {}", status_text(h.status)));
    };
    // The context "unused" must not appear in the result: it belongs to failures of sending, and
    // here the request was answered.
    Error refused = error_of([&] {
        runtime::block_on(remote::fetch_remote_metadata(server->get("/meta/missing"), "unused", check));
    });
    EXPECT_EQ(refused.message(), "Failed to get remote version: 404 Not Found");
    auto nowhere = prepare_get(http::shared_http_client(), validate_https_url("https://127.0.0.1:1/x"));
    // Here sending fails, so the caller's context becomes the message. The status test is empty
    // because there is no response to look at.
    EXPECT_EQ(error_of([&] {
                  runtime::block_on(remote::fetch_remote_metadata(nowhere, "Failed to send request for remote power", {}));
              }).message(),
              "Failed to send request for remote power");
}

TEST(DownloadSandbox, InProcessAndCommand)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    const std::string self = zerun_test::self_binary();
    ASSERT_FALSE(self.empty());
    // Proxy variables from the environment would lead requests away from the loopback server. With
    // "set -e" a failing setup step ends the script instead of letting later steps run half
    // prepared.
    const std::string setup = "set -e\n"
                              "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY\n"
                              + std::string(zerun_test::MANAGED_HOST_SETUP);
    // Starts this same test binary again inside the sandbox, limited to the suite above. Its error
    // output is merged in so that a failure shows the whole log.
    auto inside = box.run(setup + "ZERUN_DOWNLOAD_FIXTURE=1 " + self + " --gtest_filter='DownloadInside.*' 2>&1");
    EXPECT_EQ(inside.status, 0) << inside.out << inside.err;
    // Skipped tests also exit with status 0, so the status alone would not show that the suite
    // really ran.
    EXPECT_EQ(inside.out.find("SKIPPED"), std::string::npos) << inside.out;
    // The number must be changed whenever a DownloadInside test is added or removed.
    EXPECT_NE(inside.out.find("[  PASSED  ] 5 tests."), std::string::npos) << inside.out;

    // The command: the tests' Python server on port 443 under the management server's name.
    const std::string host = manager_host();
    const std::string server = std::string(ZERUN_TEST_SOURCE_DIR) + "/tools/https_test_server.py";
    const std::string z = zerun_test::zerun_binary();
    // The script waits up to 100 times 0.1 seconds for the server's ready file. It then turns "set
    // -e" off, because three of the five downloads are meant to fail and their exit codes are
    // printed. Port 443 lets the URLs go without a port, and the relative path "zerun/plain.txt"
    // is resolved from /srv.
    auto r = box.run(setup + "cd /run/sandbox\n"
                             "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
                             "openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=ca 2>/dev/null\n"
                             "openssl req $ec -keyout s.key -out s.csr -subj /CN=" + host + " 2>/dev/null\n"
                             "printf 'subjectAltName=DNS:" + host + "\\n' > s.ext\n"
                             "openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out s.pem -days 2 "
                             "-extfile s.ext 2>/dev/null\n"
                             "rm -f /etc/ssl/certs/ca-certificates.crt /etc/hosts\n"
                             "cp ca.pem /etc/ssl/certs/ca-certificates.crt\n"
                             "printf '127.0.0.1 localhost " + host + "\\n' > /etc/hosts\n"
                             "python3 " + server + " --ready ready --listen 443:s.pem:s.key > server.log 2>&1 &\n"
                             "srv=$!\n"
                             "for i in $(seq 100); do [ -e ready ] && break; sleep 0.1; done\n"
                             "set +e\n" +
                     z + " credentials set -u operator -p 'pass word' >/dev/null\n"
                         "mkdir -p /srv/zerun && cd /srv\n" +
                     z + " download --url https://" + host + "/auth --path zerun/plain.txt; echo \"rc=$?\"\n" +
                     z + " download --url https://" + host + "/auth --login --path /tmp/login.txt; echo \"rc=$?\"\n" +
                     z + " download --url http://" + host + "/auth --login --path /tmp/x; echo \"rc=$?\"\n" +
                     z + " download --url https://" + host + "/bytes/1000; echo \"rc=$?\"\n" +
                     z + " download --url https://" + host + "/nothing --path /tmp/n; echo \"rc=$?\"\n"
                         "echo plain=$(cat /srv/zerun/plain.txt) login=$(cat /tmp/login.txt) "
                         "bytes=$(stat -c %s /srv/1000 2>/dev/null)\n"
                         "kill $srv\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The expected login is worked out here from the same user and password the script stores,
    // including the blank in the password.
    const std::string login = tools::encryption::base64_encode("operator:pass word");
    // The three failures are the http URL with a login, the download without a path, and the 404.
    // With no path given the file would go to /srv/1000, outside the permitted directories, so
    // "bytes=" stays empty.
    EXPECT_EQ(r.out, "Downloaded https://" + host + "/auth to /srv/zerun/plain.txt\nrc=0\n"
                     "Downloaded https://" + host + "/auth to /tmp/login.txt\nrc=0\n"
                     "rc=1\n"
                     "rc=1\n"
                     "rc=1\n"
                     "plain=none login=Basic " + login + " bytes=\n")
        << r.err;
    // The failing commands print nothing but their exit code lines to the output compared above.
    // Their reasons are looked for in the error output, without fixing what else may be there.
    EXPECT_NE(r.err.find("Error: Authenticated downloads require an https URL\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: download path must be under /srv/zerun, /tmp, or /var/tmp\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error: Failed to download file from https://" + host + "/nothing with status 404 Not Found\n"),
              std::string::npos)
        << r.err;
}
