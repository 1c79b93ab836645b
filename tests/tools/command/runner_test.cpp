// The runner against real child programs (shell scripts).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"
#include "tools/command/process.hpp"
#include "tools/command/runner.hpp"

using zerun_test::read_file;

using namespace zerun_server::tools::command;
using zerun_server::Error;
using zerun_server::runtime::block_on;
using zerun_server::log::Level;

namespace {

std::string sh(const std::string& script, std::uint64_t timeout = 10)
{
    return block_on(run_command("sh", {"-c", script}, timeout));
}

Error sh_error(const std::string& script, std::uint64_t timeout = 10)
{
    try {
        sh(script, timeout);
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error from: " << script;
    return Error("none");
}

using zerun_test::TempDir;

// Kills the processes whose pids a test script wrote into a file (grandchildren that may survive).
// Alive and not a zombie (a container's init may leave orphans unreaped).
bool alive(long pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct PidFileReaper {
    std::string path;
    ~PidFileReaper()
    {
        std::ifstream f(path);
        long pid;
        while (f >> pid)
            if (pid > 1)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

// The process whose pid the script wrote first has ended (given a moment for SIGKILL to land and
// for init to reap it).
void expect_gone(const PidFileReaper& reaper)
{
    std::ifstream f(reaper.path);
    long pid = 0;
    f >> pid;
    ASSERT_GT(pid, 1);
    for (int i = 0; i < 50 && alive(pid); ++i)
        usleep(20000);
    EXPECT_FALSE(alive(pid));
}

} // namespace

TEST(Runner, OutputTailAndTruncation)
{
    zerun_test::LogCapture logs;
    // 300000 bytes of a running counter, so the retained tail can be checked exactly.
    const std::string gen = "awk 'BEGIN { for (i = 0; i < 30000; i++) printf \"%09d\\n\", i }'";
    std::string full;
    for (int i = 0; i < 30000; ++i) {
        char buf[16];
        snprintf(buf, sizeof buf, "%09d\n", i);
        full += buf;
    }
    std::string out = sh(gen, 60);
    EXPECT_EQ(out, full.substr(full.size() - OUTPUT_CAPTURE_LIMIT));
    EXPECT_TRUE(logs->contains_text("Command output truncated for sh [\"-c\""));

    Error e = sh_error(gen + "; exit 1", 60);
    EXPECT_NE(e.message().find("status exit code 1 stdout 262144 bytes stderr 0 bytes Output truncated output excerpt: "),
              std::string::npos)
        << e.message();

    logs->clear();
    EXPECT_EQ(sh("head -c 262144 /dev/zero | tr '\\0' a").size(), OUTPUT_CAPTURE_LIMIT);
    EXPECT_FALSE(logs->contains_text("truncated"));
}

TEST(Runner, SuccessTextIsStdoutDecodedLossily)
{
    EXPECT_EQ(sh("echo only-err >&2"), "");
    EXPECT_EQ(sh("printf 'a\\377b\\360\\237\\230'"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Runner, SignalIsAFailureNotATimeout)
{
    Error e = sh_error("echo dying >&2; kill -9 $$");
    EXPECT_EQ(e.message(), "Command failed: sh [\"-c\", \"echo dying >&2; kill -9 $$\"] status signal 9 stdout 0 bytes "
                           "stderr 6 bytes output excerpt: dying");
    EXPECT_TRUE(e.causes().empty());
    // Callers tell a time-out by its kind, so a killed child must not carry it.
    EXPECT_EQ(e.kind(), zerun_server::ErrorKind::other);
}

TEST(Runner, MissingProgram)
{
    zerun_test::LogCapture logs;
    try {
        block_on(run_command("zerun-no-such-program", {"a"}, 5));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to spawn command: zerun-no-such-program [\"a\"]");
        EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
        EXPECT_EQ(e.kind(), zerun_server::ErrorKind::not_found);
    }
    auto records = logs->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Executing command: zerun-no-such-program [\"a\"]");
    EXPECT_EQ(records[0].level, Level::debug);
}

TEST(Runner, SystemDirectoriesCompleteThePathNeverAheadOfIt)
{
    struct Case {
        std::optional<std::string> path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // `su` without "-": the user's PATH
        {"/usr/local/bin:/usr/bin:/bin:/usr/games", "/usr/local/bin:/usr/bin:/bin:/usr/games:/usr/sbin:/sbin"},
        {"/usr/sbin:/usr/bin", "/usr/sbin:/usr/bin:/sbin"},
        {"/run/fakes:/usr/bin:/sbin/:/usr/sbin//", "/run/fakes:/usr/bin:/sbin/:/usr/sbin//"},
        {"/usr/sbin/x:/sbinx:/usr", "/usr/sbin/x:/sbinx:/usr:/usr/sbin:/sbin"},
        {std::nullopt, "/bin:/usr/bin:/usr/sbin:/sbin"},
        {"", "/usr/sbin:/sbin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(process::command_search_path(c.path), c.expected) << c.path.value_or("(unset)");
}

TEST(Runner, SystemProgramsAreFoundWithoutSbinOnPath)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "fakes");
    auto run = [](std::string program, std::vector<std::string> args, std::string path) {
        CommandOptions o;
        o.level = Level::debug;
        o.program = std::move(program);
        o.args = std::move(args);
        o.env = EnvPairs{{"PATH", std::move(path)}};
        o.timeout_secs = 10;
        try {
            return block_on(run_command_with_options(std::move(o)));
        } catch (const Error& e) {
            std::string text = e.message();
            for (const auto& c : e.causes())
                text += " / " + c;
            return "error: " + text;
        }
    };
    // The child sees the completed PATH.
    EXPECT_EQ(run("sh", {"-c", "printf %s \"$PATH\""}, "/usr/bin:/bin"), "/usr/bin:/bin:/usr/sbin:/sbin");
    // A program that lives in /usr/sbin only is found (nologin refuses, exit status 1).
    std::string real = run("nologin", {}, dir / "fakes");
    EXPECT_EQ(real.find("Failed to spawn command"), std::string::npos) << real;
    EXPECT_NE(real.find("This account is currently not available."), std::string::npos) << real;
    // A fake earlier on PATH still wins over the appended directories.
    std::ofstream(dir / "fakes/nologin") << "#!/bin/sh\necho fake \"$@\"\n";
    ::chmod((dir / "fakes/nologin").c_str(), 0755);
    EXPECT_EQ(run("nologin", {"a"}, dir / "fakes"), "fake a\n");
    // A file we may not execute is passed over; with nothing else found, the run is refused.
    std::ofstream(dir / "fakes/zerun-not-executable") << "#!/bin/sh\n";
    ::chmod((dir / "fakes/zerun-not-executable").c_str(), 0644);
    EXPECT_EQ(run("zerun-not-executable", {}, dir / "fakes"),
              "error: Failed to spawn command: zerun-not-executable [] / Permission denied (os error 13)");
}

TEST(Runner, TimeoutKillsGroupThatIgnoresTerm)
{
    zerun_test::LogCapture logs;
    TempDir dir;
    PidFileReaper reaper{dir.path() + "/pids"};
    auto start = std::chrono::steady_clock::now();
    Error e = sh_error("trap '' TERM; sh -c 'trap \"\" TERM; sleep 100' & echo $! > " + reaper.path +
                           "; echo started; sleep 100",
                       1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.message().rfind("Command timed out: sh [", 0), 0u) << e.message();
    EXPECT_EQ(e.kind(), zerun_server::ErrorKind::timed_out);
    EXPECT_NE(e.message().find(" after capturing stdout 8 bytes and stderr 0 bytes output excerpt: started"),
              std::string::npos)
        << e.message();
    EXPECT_TRUE(logs->contains_text("Sent kill signal to command process group sh ["));
    EXPECT_LT(took, std::chrono::seconds(8));
    // The grandchild in the group is gone too.
    expect_gone(reaper);
}

TEST(Runner, TimeoutWithoutOutputAndChildThatExitsOnTerm)
{
    zerun_test::LogCapture logs;
    Error e = sh_error("sleep 100", 1);
    EXPECT_EQ(e.message(), "Command timed out: sh [\"-c\", \"sleep 100\"] no stdout or stderr output captured before "
                           "termination");
    EXPECT_TRUE(logs->contains(Level::warn, RUNNER_TARGET,
                               "Timeout reached after 1s. Terminating command: sh [\"-c\", \"sleep 100\"]"));
    EXPECT_TRUE(logs->contains(Level::info, PROCESS_TARGET,
                               "Sent termination signal to command process group sh [\"-c\", \"sleep 100\"] after "
                               "timeout"));
    EXPECT_FALSE(logs->contains_text("Sent kill signal"));
}

TEST(Runner, LeaderExitsOnTermButGroupMemberIgnoresIt)
{
    zerun_test::LogCapture logs;
    TempDir dir;
    PidFileReaper reaper{dir.path() + "/pids"};
    auto start = std::chrono::steady_clock::now();
    Error e = sh_error("sh -c 'trap \"\" TERM; exec sleep 100' </dev/null >/dev/null 2>&1 & echo $! > " +
                           reaper.path + "; sleep 100",
                       1);
    EXPECT_EQ(e.kind(), zerun_server::ErrorKind::timed_out);
    EXPECT_TRUE(logs->contains_text("Sent kill signal to command process group"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    expect_gone(reaper);
}

TEST(Runner, DescendantOutsideGroupHoldingPipe)
{
    zerun_test::LogCapture logs;
    TempDir dir;
    PidFileReaper reaper{dir.path() + "/pids"};
    // After a time-out: each stream's collection gives up after its bound.
    Error e = sh_error("setsid sleep 30 & echo $! > " + reaper.path + "; sleep 100", 1);
    EXPECT_EQ(e.kind(), zerun_server::ErrorKind::timed_out);
    EXPECT_TRUE(logs->contains(Level::debug, RUNNER_TARGET, "Timed out while collecting command output after timeout"));

    // After a normal exit: the run ends with the real status and the output retained so far.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sh("setsid sleep 30 & echo $! >> " + reaper.path + "; echo done", 1), "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Runner, LargeInputWhileChildWrites)
{
    std::string input(8 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < input.size(); i += 100)
        input[i] = '\n';
    std::string out = block_on(run_command_with_stdin("cat", {}, input, 30));
    EXPECT_EQ(out, input.substr(input.size() - OUTPUT_CAPTURE_LIMIT));
}

TEST(Runner, ChildClosingItsInputEarly)
{
    std::string input(4 * 1024 * 1024, 'y');
    // Non-zero status: the real status and output, through the failure report.
    try {
        block_on(run_command_with_stdin("sh", {"-c", "exec 0<&-; echo gone; exit 3"}, input, 10));
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("status exit code 3 stdout 5 bytes"), std::string::npos) << e.message();
    }
    // Status 0 but the input was not taken: that is not a success.
    try {
        block_on(run_command_with_stdin("sh", {"-c", "exec 0<&-; exit 0"}, input, 10));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to write stdin for command: sh [\"-c\", \"exec 0<&-; exit 0\"]");
        EXPECT_EQ(e.causes().at(0), "Broken pipe (os error 32)");
    }
}

TEST(Runner, NoninteractiveEnvironmentAndEmptyInput)
{
    std::string out = block_on(run_command_noninteractive(
        "sh", {"-c", "cat; echo \"$LANG|$DEBIAN_FRONTEND|$APT_LISTCHANGES_FRONTEND|$NEEDRESTART_MODE|${HOME:+home}\""}, 5));
    EXPECT_EQ(out, "C|noninteractive|none|a|home\n");
}

TEST(Runner, ChildInheritsNoDescriptorsSignalsOrMask)
{
    // A descriptor without close-on-exec (as Asio's sockets are) must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    std::string out = sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^Sig(Ign|Blk)' /proc/self/status");
    ::close(leaked);
    EXPECT_EQ(out.substr(0, out.find("Sig")), "0 1 2 3 "); // 3 is ls's own directory handle
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    // Only the C library's own internal signals (32, 33) may stay ignored; SIGPIPE must not.
    auto ign = out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << out;
    unsigned long long ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << out;
}

TEST(Runner, ChildLeadsItsOwnGroupAndInheritsStdin)
{
    std::string out = sh("ps -o pid= -o pgid= -p $$");
    std::istringstream in(out);
    long pid, pgid;
    in >> pid >> pgid;
    EXPECT_EQ(pid, pgid);
    // Without input bytes the child shares the process's standard input.
    std::string fd0 = sh("readlink /proc/self/fd/0");
    char self[256] = {};
    ASSERT_GT(::readlink("/proc/self/fd/0", self, sizeof self - 1), 0);
    EXPECT_EQ(fd0, std::string(self) + "\n");
}

TEST(Runner, ToFile)
{
    TempDir dir;
    const std::string target = dir.path() + "/out";
    {
        std::ofstream f(target);
        f << "old content that is longer than the new one\n";
    }
    ::chmod(target.c_str(), 0644);
    block_on(run_command_to_file("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' z"}, target, 10, 0600));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(target), std::string(300000, 'z'));

    // A symbolic link as the last component: refused, and the program does not run.
    const std::string victim = dir.path() + "/victim";
    const std::string marker = dir.path() + "/ran";
    {
        std::ofstream f(victim);
        f << "keep";
    }
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    try {
        block_on(run_command_to_file("sh", {"-c", "touch " + marker + "; echo x"}, link, 10, 0600));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to open " + link);
        EXPECT_EQ(e.causes().at(0), "Too many levels of symbolic links (os error 40)");
    }
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

namespace {
zerun_server::runtime::Task<std::vector<std::string>> run_in_sequence(int n)
{
    std::vector<std::string> results;
    for (int i = 0; i < n; ++i) {
        // Built outside the co_await: g++ 12 miscompiles braced lists inside one.
        std::vector<std::string> args = {"-c", "echo " + std::to_string(i)};
        results.push_back(co_await run_command("sh", std::move(args), 5));
    }
    co_return results;
}
} // namespace

TEST(Runner, RunsFromSeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> results(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            try {
                results[t] = block_on(run_in_sequence(10));
            } catch (const Error& e) {
                ADD_FAILURE() << zerun_server::format_error_report(e);
            }
        });
    for (auto& th : threads)
        th.join();
    for (const auto& r : results)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(r.at(i), std::to_string(i) + "\n");
}

TEST(Runner, DirectProbes)
{
    zerun_test::LogCapture logs;
    auto r = block_on(run_direct("sh", {"-c", "echo out; echo err >&2; exit 3"}, 5));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(format_exit_status(r.status), "exit code 3");
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_TRUE(logs->records().empty()); // probes leave no records

    // One that outlives its limit is killed, together with its group, not left running.
    TempDir dir;
    PidFileReaper reaper{dir.path() + "/pids"};
    auto start = std::chrono::steady_clock::now();
    auto slow = block_on(run_direct("sh", {"-c", "sleep 100 & echo $! > " + reaper.path + "; wait"}, 1));
    EXPECT_TRUE(slow.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    expect_gone(reaper);

    EXPECT_THROW(block_on(run_direct("zerun-no-such-program", {}, 1)), Error);
}

namespace {

// Takes the names a test put into the child-environment table out again, whatever happens.
struct ChildEnvironmentReset {
    std::vector<std::string> names;
    ~ChildEnvironmentReset()
    {
        for (const auto& n : names)
            clear_child_environment(n);
    }
};

std::vector<std::string> environ_entries()
{
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e)
        out.emplace_back(*e);
    return out;
}

constexpr const char* SHOW_ENV = "printf '%s|%s|%s' \"$ZERUN_CHILD_ONLY\" \"$HOME\" \"$LANG\"";

zerun_server::runtime::Task<std::string> set_on_worker_then_run()
{
    set_child_environment("ZERUN_CHILD_ONLY", "first");
    set_child_environment("HOME", "/nonexistent-home");
    set_child_environment("LANG", "en_GB.UTF-8");
    set_child_environment("ZERUN_CHILD_ONLY", "second"); // a second set replaces the value
    std::vector<std::string> args = {"-c", SHOW_ENV};
    co_return co_await run_command("sh", std::move(args), 5);
}

} // namespace

// The table set from a worker reaches every child started afterwards, through every way of
// starting one, while the process's own environment stays exactly as it was.
TEST(Runner, ChildEnvironmentReachesEveryChildAndLeavesTheProcessAlone)
{
    ChildEnvironmentReset reset{{"ZERUN_CHILD_ONLY", "HOME", "LANG", "PATH"}};
    const std::vector<std::string> before = environ_entries();
    char** const environ_before = environ;
    const char* home = std::getenv("HOME");
    const std::string inherited_home = home ? home : "";

    EXPECT_EQ(block_on(set_on_worker_then_run()), "second|/nonexistent-home|en_GB.UTF-8");
    EXPECT_EQ(environ, environ_before);
    EXPECT_EQ(environ_entries(), before);
    EXPECT_EQ(std::getenv("ZERUN_CHILD_ONLY"), nullptr);
    EXPECT_EQ(child_environment(),
              (EnvPairs{{"ZERUN_CHILD_ONLY", "second"}, {"HOME", "/nonexistent-home"}, {"LANG", "en_GB.UTF-8"}}));

    CommandOptions own;
    own.program = "sh";
    own.args = {"-c", SHOW_ENV};
    own.env = EnvPairs{{"LANG", "de_DE.UTF-8"}};
    own.timeout_secs = 5;
    struct Case {
        const char* how;
        std::function<std::string()> run;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"run_command_quiet", [] { return block_on(run_command_quiet("sh", {"-c", SHOW_ENV}, 5)); },
         "second|/nonexistent-home|en_GB.UTF-8"},
        // The child reads its input first: one that exits before the write may make it fail.
        {"run_command_with_stdin",
         [] { return block_on(run_command_with_stdin("sh", {"-c", std::string("cat >/dev/null; ") + SHOW_ENV}, "x", 5)); },
         "second|/nonexistent-home|en_GB.UTF-8"},
        {"run_direct (the dpkg-query probes)", [] { return block_on(run_direct("sh", {"-c", SHOW_ENV}, 5)).out; },
         "second|/nonexistent-home|en_GB.UTF-8"},
        // A call's own variables come after the table: apt still gets LANG=C.
        {"run_command_noninteractive",
         [] { return block_on(run_command_noninteractive("sh", {"-c", SHOW_ENV}, 5)); },
         "second|/nonexistent-home|C"},
        {"options with their own LANG", [&] { return block_on(run_command_with_options(own)); },
         "second|/nonexistent-home|de_DE.UTF-8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.how;

    // A PATH in the table is the one programs are looked up in, too.
    TempDir dir;
    zerun_test::write_file(dir.path() + "/zerun-table-probe", "#!/bin/sh\necho found\n", 0755);
    const char* path = std::getenv("PATH");
    set_child_environment("PATH", dir.path() + ":" + (path ? path : "/usr/bin:/bin"));
    EXPECT_EQ(block_on(run_command("zerun-table-probe", {}, 5)), "found\n");

    // Taken out again, children inherit the process's values.
    for (const auto& n : reset.names)
        clear_child_environment(n);
    EXPECT_TRUE(child_environment().empty());
    EXPECT_EQ(sh("printf '%s|%s' \"$ZERUN_CHILD_ONLY\" \"$HOME\""), "|" + inherited_home);
    EXPECT_EQ(environ_entries(), before);
}

TEST(Runner, ChildEnvironmentRefusesWhatCannotBeAVariable)
{
    ChildEnvironmentReset reset{{"ZERUN_OK"}};
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "x"},
        {"A=B", "x"},
        {std::string("A\0B", 3), "x"},
        {"ZERUN_OK", std::string("a\0b", 3)},
    };
    for (const auto& [name, value] : refused) {
        auto e = zerun_test::maybe_error_of([&] { set_child_environment(name, value); });
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->kind(), zerun_server::ErrorKind::invalid_input) << name;
    }
    EXPECT_TRUE(child_environment().empty());
    // An empty value and one with '=' are ordinary values.
    set_child_environment("ZERUN_OK", "a=b");
    EXPECT_EQ(sh("printf %s \"$ZERUN_OK\""), "a=b");
    set_child_environment("ZERUN_OK", "");
    EXPECT_EQ(sh("printf %s \"${ZERUN_OK+set}\""), "set");
}

// Threads that change the table while others start children: each child sees one whole value.
TEST(Runner, ChildEnvironmentChangedWhileChildrenStart)
{
    ChildEnvironmentReset reset{{"ZERUN_RACE_A", "ZERUN_RACE_B"}};
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    for (int t = 0; t < 2; ++t)
        setters.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const std::string name = t == 0 ? "ZERUN_RACE_A" : "ZERUN_RACE_B";
                set_child_environment(name, std::string(static_cast<std::size_t>(i % 64 + 1), 'v'));
                if (i % 3 == 0)
                    clear_child_environment(name);
            }
        });
    std::vector<std::thread> runners;
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    for (int t = 0; t < 4; ++t)
        runners.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                std::string out = block_on(run_direct("sh", {"-c", "printf '%s|%s' \"$ZERUN_RACE_A\" \"$ZERUN_RACE_B\""}, 5)).out;
                if (out.find_first_not_of("v|") != std::string::npos || std::count(out.begin(), out.end(), '|') != 1) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(out);
                }
            }
        });
    for (auto& r : runners)
        r.join();
    stop = true;
    for (auto& s : setters)
        s.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
}
