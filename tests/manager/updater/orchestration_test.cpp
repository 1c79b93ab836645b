// The whole update run as the operator starts it, `update --zerun`, inside the sandbox: /usr an
// overlay, the fake management server under the build's own management address with the test CA
// as trust store, real iptables-save in the sandbox's network namespace, systemctl faked.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "manager/credentials.hpp"
#include "manager/downloader/url.hpp"
#include "manager/manager_support.hpp"
#include "manager/updater/orchestration.hpp"
#include "runtime.hpp"
#include "service/scheduler.hpp"
#include "support/capture.hpp"
#include "support/fake_manager.hpp"
#include "support/sandbox.hpp"
#include "support/tls_server.hpp"

using namespace zerun_server;
using zerun_test::managed_file;
using manager_test::read_file;
using manager_test::write_file;
namespace fs = std::filesystem;

namespace {

// SetUp stores this login before each test, and the run without login clears it again.
const std::string USER = "operator";
const std::string PASSWORD = "secret";

// The certificate authority and the server that uses it. The order of the members matters: server
// is built from the certificate and key that pki has already made, and is destroyed before it.
struct Manager {
    zerun_test::TestPki pki{{manager::downloader::manager_host()}};
    zerun_test::FakeManager server{pki.cert(), pki.key(), {443}};

    // Points the sandbox at the fake server: its CA becomes the whole trust store, and the
    // manager's host name resolves to 127.0.0.1. Both files are removed first, so a link at either
    // path is replaced and not written through. EXPECT is used because gtest's ASSERT macros
    // cannot be used in a constructor; a failed command is recorded and construction goes on.
    Manager()
    {
        EXPECT_EQ(std::system(("rm -f /etc/ssl/certs/ca-certificates.crt /etc/hosts && cp " + pki.ca() +
                               " /etc/ssl/certs/ca-certificates.crt && printf '127.0.0.1 localhost " +
                               manager::downloader::manager_host() + "\\n' > /etc/hosts")
                                  .c_str()),
                  0);
    }
};

// Keeps the order and the repeats of the requests, so the tests can both count a path and compare
// positions.
std::vector<std::string> targets(const std::vector<zerun_test::ManagerRequest>& requests)
{
    std::vector<std::string> out;
    for (const auto& r : requests)
        out.push_back(r.target);
    return out;
}

// Sets access and modification time alike, to whole seconds. A failing ASSERT here leaves this
// helper but not the test that called it.
void date_file(const std::string& path, std::time_t when)
{
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// An executor whose handlers wait in a queue until the test takes them: one taken and dropped
// unrun destroys the coroutine it would have resumed, as when a run is abandoned half-way.
struct HandlerQueue {
    // Declared first and so destroyed last: handlers still waiting in the queue go before the
    // context they may refer to.
    boost::asio::execution_context context;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> handlers;

    // The oldest waiting handler, or none when nothing came within the time.
    std::function<void()> take(std::chrono::milliseconds within = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex);
        // The predicate covers a handler queued before the wait began as well as spurious
        // wake-ups. When the time runs out the result is an empty function, which callers can test
        // like a bool.
        if (!ready.wait_for(lock, within, [this] { return !handlers.empty(); }))
            return {};
        // The handler is moved out and the lock ends with this method, so the caller runs or
        // destroys it without holding the mutex. Otherwise a handler that posts another one would
        // block on the same mutex in execute.
        std::function<void()> h = std::move(handlers.front());
        handlers.pop_front();
        return h;
    }
};

// A small copyable handle for Asio: copies share one queue through the pointer and do not own it,
// so the queue must outlive every copy held by a coroutine or a pending operation.
struct QueueExecutor {
    HandlerQueue* queue;

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return queue->context; }
    // Tells Asio that execute never runs a function inside the call. That holds because execute
    // only queues it, and the abandoned run depends on it: nothing moves until the test takes a
    // handler.
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept
    {
        return boost::asio::execution::blocking.never;
    }
    // Asking for non-blocking execution changes nothing, as this executor has no other mode.
    QueueExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F&& f) const
    {
        // std::function needs a copyable target, while Asio's handlers may be move-only. Holding
        // the handler through a shared pointer makes the lambda copyable, and the handler is
        // destroyed with the last copy of that lambda.
        auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
        {
            std::lock_guard lock(queue->mutex);
            // The handler is called as an rvalue and may be used up by the call, so a queued
            // function is to be run once at most.
            queue->handlers.push_back([shared] { std::move(*shared)(); });
        }
        // Notified after the inner scope has released the mutex, so the woken thread does not have
        // to wait for it. Handlers may arrive from other threads, for example when a blocking job
        // ends.
        queue->ready.notify_one();
    }
    // Two executors are equal exactly when they point to the same queue.
    bool operator==(const QueueExecutor&) const = default;
};

// The fixture for runs inside the sandbox. One Manager serves the whole suite, while SetUp puts
// files, server and login back to a known state, so each test states only what differs from that.
class UpdateRunInside : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The Manager constructor replaces files in /etc, so it must be built only inside the
        // sandbox. Elsewhere the pointer stays null and server() must not be called.
        if (zerun_test::is_inner())
            manager = new Manager();
    }
    static void TearDownTestSuite()
    {
        delete manager;
        manager = nullptr;
    }
    void SetUp() override
    {
        // Stands before the removals because the paths below are real system paths.
        ZERUN_REQUIRE_INNER();
        ASSERT_NO_FATAL_FAILURE(manager_test::reset_sandbox_managed_areas());
        fs::remove_all("/etc/check_mk");
        fs::remove_all("/usr/bin/ack_log");
        fs::remove_all("/var/log/mysql");
        fs::remove_all("/etc/zerun/zerun.cfg");
        fs::remove_all("/etc/iptables");
        fs::create_directories("/srv/zerun/scripts");
        // Created empty so that the firewall save can take place. Without this directory the run
        // skips the save with a warning, as the test without login shows.
        fs::create_directories("/etc/iptables");
        // The server outlives the single test, and the tests judge its requests and connections,
        // so nothing from an earlier test may remain.
        server().reset();
        manager::credentials::set_credentials("legacy_manager", USER, PASSWORD);
    }
    // Dereferences the suite's pointer unchecked; valid between SetUpTestSuite and
    // TearDownTestSuite inside the sandbox.
    static zerun_test::FakeManager& server() { return manager->server; }
    static Manager* manager;

    // `update --zerun` under a fixed zone, as the operator runs it.
    static zerun_test::SandboxRun update() { return zerun_test::run_host("TZ=Europe/Berlin " + zerun_test::zerun_binary() + " update --zerun"); }
};
Manager* UpdateRunInside::manager = nullptr;

} // namespace

TEST_F(UpdateRunInside, WithLoginEveryPassRunsInOrder)
{
    // Each pass gets a file of its own. Only z_tool (1.0 against 1.1) and z_new (not installed)
    // lead to an "Updating" line; the others have equal versions on both sides, so they show up in
    // the requests but not in the output.
    write_file("/usr/bin/z_tool", managed_file("1.0", "0755", "/Commands/"), 0755);
    server().publish("/Commands/z_tool", managed_file("1.1", "0755", "/Commands/"));
    write_file("/usr/sbin/z_admin", managed_file("2.0", "0700", "/Commands/"), 0700);
    server().publish("/Commands/z_admin", managed_file("2.0", "0700", "/Commands/"));
    write_file("/srv/zerun/scripts/run.sh", managed_file("1.0", "0755", "/Scripts/"), 0755);
    server().publish("/Scripts/run.sh", managed_file("1.0", "0755", "/Scripts/"));
    // A file without a version header that the server does not offer. The scripts pass must leave
    // it out: no request for it is allowed, and its content must survive.
    write_file("/srv/zerun/scripts/vek.info", "marker\n", 0644);
    // z_new has no local file and is fetched as a missing command, with 0.0.0 standing for its old
    // version. z_admin is already installed, so this pass prints nothing for it.
    write_file("/etc/zerun/zerun.cfg", "-bin=z_new\n-sbin=z_admin\n", 0644);
    server().publish("/Commands/z_new", managed_file("3.0", "0755", "/Commands/"));
    write_file("/etc/check_mk/filestats.cfg", managed_file("1.0", "0644", "/Checkmk/"), 0644);
    server().publish("/Checkmk/filestats.cfg", managed_file("1.0", "0644", "/Checkmk/"));
    write_file("/usr/bin/ack_log", managed_file("1.0", "0755", "/Customer/"), 0755);
    server().publish("/Customer/ack_log", managed_file("1.0", "0755", "/Customer/"));
    // The line with the denied login must turn up in /srv/zerun/log/mysql.log after the run.
    write_file("/var/log/mysql/mysql.log", "1 Connect\tAccess denied for user 'x'@'h'\n2 Query\tselect 1\n", 0640);
    // Three entries for the clean-up: a file dated back 3 * 86400 = 259200 seconds, which must go,
    // and a fresh file and a directory, which must stay.
    fs::create_directories("/srv/zerun/tmp/sub");
    write_file("/srv/zerun/tmp/old", "o", 0600);
    date_file("/srv/zerun/tmp/old", std::time(nullptr) - 3 * 86400);
    write_file("/srv/zerun/tmp/fresh", "f", 0600);

    auto r = update();
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared as a whole, so an extra line fails too. The MySQL log step and the clean-up print
    // nothing.
    EXPECT_EQ(r.out, "Updating Zerun files ...\n"
                     "Check Zerun commands at /usr/bin/ for updates ...\n"
                     "Updating z_tool from version 1.0 to 1.1\n"
                     "Check Zerun commands at /usr/sbin/ for updates ...\n"
                     "Check Zerun scripts for updates ...\n"
                     "Check config file for missing commands ...\n"
                     "Updating z_new from version 0.0.0 to 3.0\n"
                     "Check Checkmk files for updates ...\n"
                     "Check customer files for updates ...\n"
                     "Iptables saved\n"
                     "Zerun update completed successfully\n")
        << r.err;
    const auto sent = targets(server().requests());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "/Scripts/vek.info"), 0);
    // Passes in order: the last request of each file comes before the first of the next pass.
    auto first = [&](const std::string& t) { return std::find(sent.begin(), sent.end(), t) - sent.begin(); };
    // A path that was never requested gets the position sent.size(), which is not less than any
    // other position, so a missing file on the left-hand side fails its comparison.
    EXPECT_LT(first("/Commands/z_tool"), first("/Commands/z_admin"));
    EXPECT_LT(first("/Commands/z_admin"), first("/Scripts/run.sh"));
    EXPECT_LT(first("/Scripts/run.sh"), first("/Commands/z_new"));
    EXPECT_LT(first("/Commands/z_new"), first("/Checkmk/filestats.cfg"));
    EXPECT_LT(first("/Checkmk/filestats.cfg"), first("/Customer/ack_log"));
    EXPECT_EQ(read_file("/usr/bin/z_new"), managed_file("3.0", "0755", "/Commands/"));
    EXPECT_EQ(read_file("/srv/zerun/scripts/vek.info"), "marker\n");
    EXPECT_TRUE(fs::exists("/etc/iptables/rules.v4"));
    // A missing log file becomes an empty string, so the search fails as an ordinary expectation.
    EXPECT_NE(read_file("/srv/zerun/log/mysql.log").value_or("").find("Access denied for user"), std::string::npos);
    EXPECT_FALSE(fs::exists("/srv/zerun/tmp/old"));
    EXPECT_TRUE(fs::exists("/srv/zerun/tmp/fresh"));
    EXPECT_TRUE(fs::is_directory("/srv/zerun/tmp/sub"));
}

TEST_F(UpdateRunInside, FailingCheckmkFileEndsTheRun)
{
    // Installed here but not published, so asking the server for its version fails. The customer
    // file has a newer version waiting and the old temporary file is due for removal, so either
    // would show if the run went on.
    write_file("/etc/check_mk/filestats.cfg", managed_file("1.0", "0644", "/Checkmk/"), 0644);
    write_file("/usr/bin/ack_log", managed_file("1.0", "0755", "/Customer/"), 0755);
    server().publish("/Customer/ack_log", managed_file("2.0", "0755", "/Customer/"));
    write_file("/srv/zerun/tmp/old", "o", 0600);
    date_file("/srv/zerun/tmp/old", std::time(nullptr) - 3 * 86400);

    auto r = update();
    EXPECT_EQ(r.status, 1);
    // The output breaks off at the heading of the failing pass; the message itself goes to
    // standard error, and the exit status is 1.
    EXPECT_EQ(r.out, "Updating Zerun files ...\n"
                     "Check Zerun commands at /usr/bin/ for updates ...\n"
                     "Check Zerun commands at /usr/sbin/ for updates ...\n"
                     "Check Zerun scripts for updates ...\n"
                     "Check config file for missing commands ...\n"
                     "Check Checkmk files for updates ...\n");
    EXPECT_NE(r.err.find("Error: Failed to get remote version for "), std::string::npos) << r.err;
    const auto sent = targets(server().requests());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "/Customer/ack_log"), 0) << "no customer pass after it";
    EXPECT_FALSE(fs::exists("/etc/iptables/rules.v4")) << "no firewall save after it";
    EXPECT_TRUE(fs::exists("/srv/zerun/tmp/old")) << "no clean-up after it";
}

TEST_F(UpdateRunInside, WithoutLoginThePackagedCopies)
{
    // Undoes the login that SetUp stored, which sends the run down its packaged branch.
    manager::credentials::clear_credentials("legacy_manager");
    fs::remove_all("/etc/iptables"); // a host without persistence: a warning, the run goes on
    write_file("/usr/share/zerun/assets/bin/z_tool", managed_file("2.0", "0755", "/Commands/"), 0644);
    // The server does not offer this file, so a Checkmk pass would end the run with an error, as
    // in the test above. Status 0 therefore also shows that the pass was skipped.
    write_file("/etc/check_mk/filestats.cfg", managed_file("1.0", "0644", "/Checkmk/"), 0644);
    write_file("/srv/zerun/tmp/old", "o", 0600);
    date_file("/srv/zerun/tmp/old", std::time(nullptr) - 3 * 86400);

    auto r = update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Updating Zerun files ...\n"
                     "Skipping remote updates because no login data is configured.\n"
                     "Syncing packaged Zerun assets ...\n"
                     "Installed /usr/bin/z_tool (version 2.0)\n"
                     "Skipping Checkmk and customer updates because no login data is configured.\n"
                     "Skipping iptables save because firewall persistence prerequisites are missing.\n"
                     "Zerun update completed successfully\n");
    // Not even a connection may be opened without a login. The clean-up checked next does not
    // depend on one.
    EXPECT_EQ(server().connections(), 0);
    EXPECT_FALSE(fs::exists("/srv/zerun/tmp/old"));
}

// Quiet (setup's call): nothing reaches standard output, the same lines are still logged.
TEST_F(UpdateRunInside, QuietRunPrintsNothingAndLogsTheLines)
{
    write_file("/usr/bin/z_tool", managed_file("1.0", "0755", "/Commands/"), 0755);
    server().publish("/Commands/z_tool", managed_file("1.1", "0755", "/Commands/"));
    // The run is started in this process and not through the program, so that the log capture and
    // the quiet argument can be used.
    zerun_test::LogCapture logs;
    testing::internal::CaptureStdout();
    runtime::block_on(manager::updater::run_update(true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Quiet changes the output, not the work: the newer file is installed all the same.
    EXPECT_EQ(read_file("/usr/bin/z_tool"), managed_file("1.1", "0755", "/Commands/"));
    const std::string display = "zerun_server::manager::updater::display";
    EXPECT_TRUE(logs->contains(zerun_server::log::Level::info, "zerun_server::manager::updater::orchestration",
                               "Starting Zerun update"));
    for (const char* line : {"Updating Zerun files ...", "Check Checkmk files for updates ...", "Iptables saved",
                             "Zerun update completed successfully"})
        EXPECT_TRUE(logs->contains(zerun_server::log::Level::info, display, line)) << line;
    EXPECT_FALSE(manager::credentials::credential_cache_enabled());
}

// The daily cycle's step is the real run, not quiet, and its failure is recorded and passed over.
TEST_F(UpdateRunInside, DailyCycleRunsTheProgramUpdate)
{
    // The published z_tool lets the run do real work first; the unpublished Checkmk file then
    // makes it fail. One cycle thus shows both the visible output and the handling of the failure.
    write_file("/usr/bin/z_tool", managed_file("1.0", "0755", "/Commands/"), 0755);
    server().publish("/Commands/z_tool", managed_file("1.1", "0755", "/Commands/"));
    write_file("/etc/check_mk/filestats.cfg", managed_file("1.0", "0644", "/Checkmk/"), 0644);

    // Only the program update is taken from the default jobs; the other members stay as DailyJobs
    // initialises them.
    service::scheduler::DailyJobs jobs;
    jobs.program_update = service::scheduler::default_daily_jobs().program_update;
    ASSERT_TRUE(jobs.program_update);
    zerun_test::LogCapture logs;
    testing::internal::CaptureStdout();
    // Returns normally although the job fails: an exception coming out of the cycle would fail the
    // test here.
    runtime::block_on(service::scheduler::run_daily_cycle(jobs));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Updating z_tool from version 1.0 to 1.1\n"), std::string::npos) << out;
    EXPECT_TRUE(logs->contains(zerun_server::log::Level::error, "zerun_server::service::scheduler",
                               "Scheduled zerun update failed: Failed to get remote version for " +
                                   std::string(manager::downloader::MANAGER_BASE_URL) +
                                   "/Checkmk/filestats.cfg: 404 Not Found"));
    EXPECT_FALSE(manager::credentials::credential_cache_enabled()) << "the cache is off after a failed run";
}

// A run dropped while it waits (its coroutine destroyed before it ends) still switches the cache off.
TEST_F(UpdateRunInside, AbandonedRunSwitchesTheCacheOff)
{
    write_file("/usr/bin/z_tool", managed_file("1.0", "0755", "/Commands/"), 0755);
    server().publish("/Commands/z_tool", managed_file("1.0", "0755", "/Commands/"));
    // Makes sure that the cache seen switched on below was switched on by this run.
    ASSERT_FALSE(manager::credentials::credential_cache_enabled());
    HandlerQueue queue;
    // The coroutine's start is queued, not run, since the executor never blocks. The queue is a
    // local declared before the spawn, so it is still there while handlers are dropped.
    boost::asio::co_spawn(QueueExecutor{&queue}, manager::updater::run_update(true), boost::asio::detached);
    std::function<void()> start = queue.take();
    ASSERT_TRUE(start);
    start(); // the run starts and suspends at its first wait
    EXPECT_TRUE(manager::credentials::credential_cache_enabled()) << "the cache is on while the run waits";
    // Nothing runs from here on: whatever would resume the run is dropped unrun as it arrives, and
    // the run's frame goes with the last of them (a blocking job may hand one over a moment later).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The function returned by take is a temporary, destroyed unrun at the end of the statement.
    // The short wait lets the loop look at the cache again soon, and the deadline keeps a frame
    // that is never released from hanging the test.
    while (manager::credentials::credential_cache_enabled() && std::chrono::steady_clock::now() < deadline)
        queue.take(std::chrono::milliseconds(10));
    EXPECT_FALSE(manager::credentials::credential_cache_enabled());
}

// Starts the fixture's tests above in a sandbox, by running this executable again with a filter,
// and judges them by exit status and printed summary.
TEST(UpdateRunSandbox, UpdateZerunEndToEnd)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box(true);
    box.add_recording_fake("systemctl");
    // With set -e a failing set-up step ends the script before the tests start. The proxy
    // variables are cleared so that requests go straight to the fake server. Standard error is
    // merged so that both land in r.out.
    auto r = box.run("set -e\n"
                     "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY\n" +
                     std::string(zerun_test::MANAGED_HOST_SETUP) + zerun_test::inner_command("UpdateRunInside.*") + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // gtest also exits with 0 when tests are skipped, so the text is searched as well.
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
    // The number must match the tests of UpdateRunInside: adding or removing one there means
    // changing it here.
    EXPECT_NE(r.out.find("[  PASSED  ] 6 tests."), std::string::npos) << r.out;
}
