/*
 * Drives a bash command in a detached tmux session and observes it through two channels: tmux
 * commands over a private socket, and files in a session directory. The constructor writes the
 * scripts, starts the server on the host or in a sandbox, attaches the output log, and only then
 * creates the "go" file that releases the command. Keys, screen, cursor and size requests all pass
 * through tmux(), which runs on the host in both cases. The exit status and terminal modes come
 * from files the runner script leaves behind.
 */
#include "support/tty_session.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/sandbox.hpp"

namespace zerun_test {

namespace fs = std::filesystem;

// A single quote cannot be escaped inside single quotes, so each one closes the word, adds \' and
// opens it again: it's becomes 'it'\''s'. An empty string gives '', which still counts as an
// argument.
std::string shell_quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string tty_program_command(const std::string& program, const std::vector<std::string>& args)
{
    std::string cmd = shell_quote(std::string(ZERUN_TTY_PROGRAM_DIR) + "/" + program);
    for (const auto& a : args)
        cmd += " " + shell_quote(a);
    return cmd;
}

namespace {

// A file that is missing or cannot be opened reads as empty, which wait_exit() relies on while
// polling.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode)
{
    {
        std::ofstream f(path, std::ios::trunc | std::ios::binary);
        f << content;
    }
    // Sets the mode outright, whatever the umask left. The block above has closed the stream by
    // now, so the content is on file.
    chmod(path.c_str(), mode);
}

// Strips line ends only: "a\n\n" becomes "a", while spaces at the end of the last row stay.
std::string trim_end(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Runs the pane: records the terminal's modes, waits until the test has started recording the
// output, runs the command, records the modes and the exit status, and stays so the last screen
// can still be read.
constexpr const char* RUNNER = R"SH(#!/bin/bash
d="$1"
export TTY_DIR="$d" TERM="$(cat "$d/term")"
unset TMUX TMUX_PANE
stty -g > "$d/stty.before"
while [ ! -e "$d/go" ]; do sleep 0.01; done
bash "$d/command.sh"
rc=$?
stty -g > "$d/stty.after"
echo "$rc" > "$d/exit.tmp" && mv "$d/exit.tmp" "$d/exit"
exec sleep 100000
)SH";

} // namespace

std::optional<std::string> TtySession::unavailable_reason()
{
    // Looked up once per process. The host needs tmux even for sandboxed sessions, because tmux()
    // runs its client here.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (run_host("command -v tmux >/dev/null").status != 0)
            return "tmux is not installed (scripts/install-deps.sh installs it)";
        return std::nullopt;
    }();
    return reason;
}

// Returns once the command has been released, not once it has drawn anything, so tests wait for
// the screen before sending keys. Throws when the session cannot be started.
TtySession::TtySession(const std::string& command, Options options)
{
    std::string base = options.sandbox ? options.sandbox->state_dir() : std::string("/tmp");
    std::string tmpl = base + "/tty-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // One directory under two names: a sandboxed command sees the host's STATE/tty-Ab12Cd as
    // /run/sandbox/tty-Ab12Cd. Whatever runs inside needs the inner name, whatever this process
    // opens the outer one.
    inner_dir_ = options.sandbox ? "/run/sandbox/" + fs::path(dir_).filename().string() : dir_;
    socket_ = dir_ + "/sock";
    write_file(dir_ + "/run.sh", RUNNER, 0755);
    write_file(dir_ + "/command.sh", command + "\n", 0644);
    write_file(dir_ + "/term", options.term, 0644);

    const std::string inner_socket = inner_dir_ + "/sock";
    // The runner command is quoted twice because two shells read it: the one running this line,
    // then the one tmux starts for the pane. Dropping TMUX lets tests run from within tmux, and -f
    // /dev/null keeps the user's configuration out.
    const std::string start = "env -u TMUX tmux -S " + shell_quote(inner_socket) + " -f /dev/null new-session -d -s t -x " +
                              std::to_string(options.columns) + " -y " + std::to_string(options.rows) + " " +
                              shell_quote("bash " + shell_quote(inner_dir_ + "/run.sh") + " " + shell_quote(inner_dir_));
    if (options.sandbox) {
        // Inside, the tmux server lives only as long as the sandbox's first process: that one
        // starts it and then stays until the server has ended.
        const std::string inner_ready = inner_dir_ + "/started";
        // "started" appears only after new-session succeeded, which is what the loop below waits
        // for. The has-session loop then keeps the sandbox's first process alive until the server
        // is gone.
        const std::string script = start + " || exit 1; : > " + shell_quote(inner_ready) + "; while env -u TMUX tmux -S " +
                                   shell_quote(inner_socket) + " has-session 2>/dev/null; do sleep 0.05; done";
        sandbox_pid_ = options.sandbox->start(script, dir_ + "/sandbox.out");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(dir_ + "/started")) {
            int status = 0;
            // An exit before "started" exists means tmux failed. The process has been reaped here,
            // so its pid is cleared.
            if (::waitpid(sandbox_pid_, &status, WNOHANG) == sandbox_pid_) {
                sandbox_pid_ = -1;
                throw std::runtime_error("tmux new-session failed: " + read_file(dir_ + "/sandbox.out"));
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("tmux new-session did not start in the sandbox");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        SandboxRun r = run_host(start);
        if (r.status != 0)
            throw std::runtime_error("tmux new-session failed: " + r.err);
    }
    // From here on the destructor has a server to stop.
    started_ = true;
    // The window keeps the size asked for, whatever clients attach.
    tmux({"set-option", "-g", "window-size", "manual"});
    // The log is attached while the runner still waits for "go", so it holds the command's first
    // bytes too. The tmux server runs the cat, hence the inner path.
    tmux({"pipe-pane", "-o", "-t", "t", "cat >> " + shell_quote(inner_dir_ + "/pty.log")});
    write_file(dir_ + "/go", "", 0644);
}

TtySession::~TtySession()
{
    // The server goes first: in a sandbox its end is what lets the first process leave its loop.
    // The result is ignored, as the server may already have ended.
    if (started_)
        (void)run_host("tmux -S " + shell_quote(socket_) + " kill-server 2>/dev/null");
    if (sandbox_pid_ > 0) {
        // The sandbox ends once it sees the server gone; if it does not, it is ended (and with
        // it everything inside).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Zero means still running; the pid, or an error, ends the wait.
        while (::waitpid(sandbox_pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(sandbox_pid_, SIGKILL);
                ::waitpid(sandbox_pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Takes the error code form so that a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Each argument is quoted, without which a format such as #{cursor_x} would start a shell comment.
// A non-zero exit throws, so every caller can throw once the server is gone.
std::string TtySession::tmux(const std::vector<std::string>& args) const
{
    std::string cmd = "tmux -S " + shell_quote(socket_);
    for (const auto& a : args)
        cmd += " " + shell_quote(a);
    SandboxRun r = run_host(cmd);
    if (r.status != 0)
        throw std::runtime_error("tmux " + (args.empty() ? std::string() : args[0]) + " failed: " + r.err);
    return r.out;
}

std::string TtySession::screen() const { return trim_end(tmux({"capture-pane", "-p", "-t", "t"})); }

// Blank rows at the bottom are already cut off, so there can be fewer entries than rows, and none
// for an empty screen.
std::vector<std::string> TtySession::lines() const
{
    std::vector<std::string> out;
    std::stringstream ss(screen());
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

std::string TtySession::styled_screen() const { return trim_end(tmux({"capture-pane", "-p", "-e", "-t", "t"})); }

std::vector<int> TtySession::reversed_rows() const
{
    std::vector<int> rows;
    std::stringstream ss(styled_screen());
    std::string line;
    // Counts each line, matching or not: reverse video on the second line only gives {1}.
    int y = 0;
    while (std::getline(ss, line)) {
        if (line.find("\x1b[7m") != std::string::npos)
            rows.push_back(y);
        ++y;
    }
    return rows;
}

// Looks at the screen before the clock, so the predicate runs at least once even with a zero
// timeout.
bool TtySession::wait_until(const std::function<bool(const std::string&)>& ready,
                            std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (ready(screen()))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Rows are joined with line feeds, so text that wraps at the right edge is not found as one piece.
bool TtySession::wait_for(const std::string& text, std::chrono::milliseconds timeout) const
{
    return wait_until([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

void TtySession::keys(const std::vector<std::string>& names) const
{
    // One tmux call per key keeps them in order as separate writes.
    for (const auto& k : names)
        tmux({"send-keys", "-t", "t", k});
}

// With -l tmux does not look up key names, so "Enter" types five letters.
void TtySession::type(const std::string& text) const { tmux({"send-keys", "-t", "t", "-l", text}); }

void TtySession::resize(int columns, int rows) const
{
    tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

TtySession::Cursor TtySession::cursor() const
{
    // The reply is three numbers: "5 2 1" means column 5, row 2, cursor shown.
    std::stringstream ss(tmux({"display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y} #{cursor_flag}"}));
    Cursor c;
    int flag = 0;
    ss >> c.x >> c.y >> flag;
    c.visible = flag != 0;
    return c;
}

bool TtySession::alternate_screen() const
{
    return trim_end(tmux({"display-message", "-p", "-t", "t", "#{alternate_on}"})) == "1";
}

// The runner renames the file into place, so a non-empty read is a whole number: "0\n" gives 0. It
// saves stty.after before that, so stty_after() is complete once this returns a status.
std::optional<int> TtySession::wait_exit(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::string s = file("exit");
        if (!s.empty())
            return std::stoi(s);
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Both drop the final line feed, so the two mode strings can be compared directly.
std::string TtySession::stty_before() const { return trim_end(file("stty.before")); }
std::string TtySession::stty_after() const { return trim_end(file("stty.after")); }
std::string TtySession::file(const std::string& name) const { return read_file(dir_ + "/" + name); }
std::string TtySession::output_log() const { return file("pty.log"); }

} // namespace zerun_test
