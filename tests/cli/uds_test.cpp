/*
 * Exercises a client that posts one JSON message over a Unix socket, checking either its answer or
 * the chain of error messages. The fixture supplies a private directory and socket path; a test
 * usually starts a FakeServer there with a script, then calls post() or failure(). The fake's
 * thread accepts one connection, reads the request and only then runs the script, so the script
 * alone decides what the client sees: an answer, silence, or an early close. The stage budgets are
 * short, so the timeout cases finish quickly.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/uds.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zerun_server::Error;
using zerun_server::cli::uds::post_json;
using zerun_server::cli::uds::UdsAnswer;
using zerun_server::cli::uds::UdsBudgets;

namespace {

// Expected as the only element of the chain: in these cases no system cause may follow the
// message.
constexpr std::string_view NOT_RUNNING = "Service is not running. Start it first with `systemctl start zerun-server`.";

// Returns a listening descriptor that the caller must close. Whatever is at the path is unlinked
// first, since bind fails on an existing name. Closing the descriptor leaves the socket file on
// disk, which one test relies on.
int listen_at(const std::string& path, int backlog = 16)
{
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is left out of the copy, so the path stays
    // terminated; it has to fit in sun_path (107 characters on Linux).
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("bind failed");
    return fd;
}

// Reads one whole request (head and Content-Length body) from a connected socket.
std::string read_request(int fd)
{
    std::string in;
    char buf[4096];
    // npos means that the length is not known yet; once the head is complete this holds the byte
    // count of the whole request.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream or an error ends the loop, and what has arrived so far is returned without
        // any report.
        if (n <= 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
        // The whole buffer is searched, not just the new bytes, because the blank line may be
        // split between two reads.
        std::size_t end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            std::size_t len = 0;
            std::size_t cl = in.find("content-length: ");
            if (cl == std::string::npos)
                cl = in.find("Content-Length: ");
            // A match beyond the head would be body text, so the length then stays 0. Both
            // spellings of the header are 16 characters long, and stoul stops at the carriage
            // return.
            if (cl != std::string::npos && cl < end)
                len = std::stoul(in.substr(cl + 16));
            // The 4 is the blank line itself: a head ending at offset 120 with a 49-byte body
            // needs 173 bytes.
            need = end + 4 + len;
        }
    }
    return in;
}

// A scripted server: accepts one connection, reads the whole request, then runs the script on
// the connection (write an answer, wait, close ...).
class FakeServer {
public:
    FakeServer(std::string path, std::function<void(int)> script)
        : fd_(listen_at(path)), thread_([this, script = std::move(script)] {
              // Fails when the destructor shuts the listener down before any client came; the
              // thread then just ends.
              int c = ::accept(fd_, nullptr, nullptr);
              if (c < 0)
                  return;
              request_ = read_request(c);
              // The connection is closed as soon as the script returns, so an empty script means a
              // close without an answer.
              script(c);
              ::close(c);
          })
    {
    }
    // Shutting the listener down wakes an accept that is still waiting; without that the join
    // could block for good.
    ~FakeServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        // A script that is still sleeping holds the destructor here until it is done. The
        // descriptor is closed after this, when the thread can no longer use it.
        thread_.join();
        ::close(fd_);
    }
    // Read it after the client has its answer: the thread fills request_ before it runs the script
    // that sends one.
    const std::string& request() const { return request_; }

private:
    // Members are initialised in this order, so the socket listens and request_ exists before the
    // thread that uses both starts.
    int fd_;
    std::string request_;
    std::thread thread_;
};

void send_all(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

std::function<void(int)> answer(std::string text)
{
    // The text is captured by value because the function runs later, on the server's thread, when
    // this call has returned.
    return [text](int c) { send_all(c, text); };
}

std::string http_answer(std::string_view status_line, std::string_view body,
                        std::string_view type = "application/json")
{
    // The length is taken from the body, so this answer is complete; tests of cut-off answers
    // write their text by hand.
    return fmt::format("HTTP/1.1 {}\r\ncontent-type: {}\r\ncontent-length: {}\r\n\r\n{}", status_line, type,
                       body.size(), body);
}

class UdsClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zerun-uds-XXXXXX";
        // mkdtemp fills in the X's in place, so the template must be a writable array and is
        // copied only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/service.sock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The JSON sent is 49 bytes long, the number the Content-Length check expects. path_ is read
    // at the call, so a test may change it first.
    UdsAnswer post(UdsBudgets budgets = fast())
    {
        return zerun_server::runtime::block_on(
            post_json(path_, "/log", R"({"level":"warning","caller":"cli","message":"hi"})", budgets));
    }
    // The message (and its causes) the exchange fails with.
    std::vector<std::string> failure(UdsBudgets budgets = fast())
    {
        try {
            post(budgets);
        } catch (const Error& e) {
            return e.chain();
        }
        // No expected chain equals this text, so an exchange that unexpectedly succeeds fails the
        // comparison.
        return {"<no failure>"};
    }
    // The time bounds in the tests are set against these 300 ms: a connect must wait at least 290
    // ms, a missing answer must be reported within 700 ms.
    static UdsBudgets fast() { return UdsBudgets{300ms, 300ms, 300ms, 300ms}; }

    std::string dir_;
    std::string path_;
};

} // namespace

TEST_F(UdsClient, SendsOnePostAndCollectsTheAnswer)
{
    const std::string body = R"({"success":true,"message":null,"data":{"recorded":true}})";
    FakeServer fake(path_, answer(http_answer("200 OK", body)));
    UdsAnswer a = post();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, body);
    const std::string& req = fake.request();
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "POST http://localhost/log HTTP/1.1");
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nContent-Length: 49\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), R"({"level":"warning","caller":"cli","message":"hi"})");
}

TEST_F(UdsClient, NothingListeningIsNotRunning)
{
    // No file at all.
    EXPECT_EQ(failure(), std::vector<std::string>{std::string(NOT_RUNNING)});
    // A socket file nobody listens on, as a killed service leaves it.
    ::close(listen_at(path_));
    // Confirms the setup: the file outlives its listener, so the next connect is refused instead
    // of finding no path.
    ASSERT_TRUE(fs::is_socket(path_));
    EXPECT_EQ(failure(), std::vector<std::string>{std::string(NOT_RUNNING)});
    // A regular file, and a link to nowhere.
    fs::remove(path_);
    // On Linux a connect to a regular file is refused like one to a dead socket, while a dangling
    // link gives ENOENT.
    std::ofstream(path_) << "x";
    EXPECT_EQ(failure(), std::vector<std::string>{std::string(NOT_RUNNING)});
    fs::remove(path_);
    fs::create_symlink(dir_ + "/missing", path_);
    EXPECT_EQ(failure(), std::vector<std::string>{std::string(NOT_RUNNING)});
}

TEST_F(UdsClient, OtherConnectErrorsKeepTheSystemCause)
{
    fs::create_directory(dir_ + "/file");
    std::ofstream(dir_ + "/plain") << "x";
    path_ = dir_ + "/plain/sock"; // a path through a regular file: ENOTDIR
    auto chain = failure();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "UDS connection failed");
    EXPECT_EQ(chain[1], "Not a directory (os error 20)");
}

TEST_F(UdsClient, ConnectBudgetWithAFullQueue)
{
    // A listener that never accepts, its queue filled: connecting can only wait.
    int fd = listen_at(path_, 0);
    // With a backlog of 0 Linux still queues one connection. Four attempts fill the queue, and
    // being non-blocking, those that find it full return at once.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(), std::vector<std::string>{"Timed out connecting to the service socket"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
    for (int c : fillers)
        ::close(c);
    ::close(fd);
}

TEST_F(UdsClient, AnswerBudgets)
{
    {
        // Reads the request, never answers.
        FakeServer fake(path_, [](int) { std::this_thread::sleep_for(800ms); });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure(), std::vector<std::string>{"Timed out waiting for the service response"});
        // Taken before the fake is destroyed. The bound lies below the script's 800 ms, so the
        // error cannot come from the connection being closed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
    }
    {
        // The head and part of the body, then silence.
        FakeServer fake(path_, [](int c) {
            // The complete head moves the client on to the body stage, where 10 of the promised
            // 100 bytes arrive and the other message is due.
            send_all(c, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"success\"");
            std::this_thread::sleep_for(800ms);
        });
        EXPECT_EQ(failure(), std::vector<std::string>{"Timed out reading the service response"});
    }
    {
        // Each budget counts from the start of its own stage: a head after 200 ms and the body
        // 200 ms later stay within two budgets of 300 ms.
        FakeServer fake(path_, [](int c) {
            std::this_thread::sleep_for(200ms);
            send_all(c, "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n");
            std::this_thread::sleep_for(200ms);
            send_all(c, "body");
        });
        // The exchange takes about 400 ms, so a single 300 ms limit over both stages would fail
        // here.
        EXPECT_EQ(post().body, "body");
    }
}

TEST_F(UdsClient, ClosedOrBrokenAnswers)
{
    {
        FakeServer fake(path_, [](int) {});
        EXPECT_EQ(failure(), std::vector<std::string>{"Service closed the connection before sending a response."});
    }
    {
        // A head cut off inside a header name counts as no response, with the same message as a
        // bare close.
        FakeServer fake(path_, answer("HTTP/1.1 200 OK\r\ncontent-len"));
        EXPECT_EQ(failure(), std::vector<std::string>{"Service closed the connection before sending a response."});
    }
    {
        // The blank line is there, so this is a head that cannot be parsed and not an early close.
        FakeServer fake(path_, answer("NOT HTTP AT ALL\r\n\r\n"));
        auto chain = failure();
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "Request failed");
    }
    {
        // Five of ten bytes, then end of stream: the head was accepted, so the failure belongs to
        // the body.
        FakeServer fake(path_, answer("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nshort"));
        auto chain = failure();
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "Reading response body failed");
    }
}

TEST(UdsHelpers, ClosedTextAndPathMissingAndReasons)
{
    using namespace zerun_server::cli::uds;
    // The phrase is found inside a longer message, but only in this exact case.
    EXPECT_TRUE(is_connection_closed_error("error: connection closed before message completed"));
    EXPECT_FALSE(is_connection_closed_error("Connection Closed Before Message Completed"));
    EXPECT_TRUE(path_missing("/nonexistent/zerun/x"));
    EXPECT_FALSE(path_missing("/"));
    EXPECT_FALSE(path_missing("/etc/passwd/x")); // ENOTDIR is not absence
    EXPECT_EQ(status_reason(415), "Unsupported Media Type");
    EXPECT_EQ(status_reason(422), "Unprocessable Entity");
    EXPECT_EQ(status_reason(299), "<unknown status code>");
}
