#pragma once
// A program running in a terminal of its own, for tests that drive full-screen programs: the
// command runs in a tmux pane (a real terminal emulator between it and the test), the test sends
// keys, reads the screen back as text, resizes the terminal, and compares the terminal's modes
// (stty -g) from before and after the command.
//
// The command is a bash script. It finds its session directory in $TTY_DIR (files it writes
// there, such as a result, are read with file()). With a Sandbox the tmux server and the command
// run inside it (as root), the session directory below the sandbox's state directory.
//
// Keys: names as tmux knows them ("Up", "Down", "Left", "Right", "Enter", "Escape", "Tab",
// "BSpace", "DC" for Delete, "Space", "C-c", "a"). An Esc followed at once by another key reads as
// Alt and that key, so after "Escape" wait for the screen to change before sending more.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zerun_test {

class Sandbox;

// The text as one word for bash, in single quotes.
std::string shell_quote(const std::string& s);
// The command line that runs a program of the terminal tests (tests/**/NAME_tty.cpp) with the
// arguments, each quoted.
std::string tty_program_command(const std::string& program, const std::vector<std::string>& args);

class TtySession {
public:
    struct Options {
        int columns = 80;
        int rows = 24;
        std::string term = "xterm-256color"; // TERM the command sees
        const Sandbox* sandbox = nullptr;
    };

    struct Cursor {
        int x = 0;
        int y = 0;
        bool visible = false;
    };

    TtySession(const std::string& command, Options options);
    explicit TtySession(const std::string& command) : TtySession(command, Options{}) {}
    ~TtySession();
    TtySession(const TtySession&) = delete;
    TtySession& operator=(const TtySession&) = delete;

    // Why no session can be had here (no tmux), or nothing.
    static std::optional<std::string> unavailable_reason();

    // The visible screen, one line per row joined with line feeds, trailing blanks dropped.
    std::string screen() const;
    std::vector<std::string> lines() const;
    // The same with the terminal's attributes as escape sequences ("\x1b[7m" for reverse video).
    std::string styled_screen() const;
    // The rows (0-based) that contain reverse video.
    std::vector<int> reversed_rows() const;

    // Waits until the screen contains the text (or the predicate holds); false at the deadline.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_until(const std::function<bool(const std::string&)>& ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Sends keys, each as its own write.
    void keys(const std::vector<std::string>& names) const;
    // Types the text literally.
    void type(const std::string& text) const;
    void resize(int columns, int rows) const;

    Cursor cursor() const;
    bool alternate_screen() const;

    // The command's exit status once it has ended (nothing at the deadline).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // stty -g in the pane before the command and after it ended.
    std::string stty_before() const;
    std::string stty_after() const;
    // A file the command wrote into $TTY_DIR (empty when missing).
    std::string file(const std::string& name) const;
    // Every byte the command wrote to the terminal so far.
    std::string output_log() const;

private:
    std::string tmux(const std::vector<std::string>& args) const;

    std::string dir_;        // on this host
    std::string inner_dir_;  // as the command sees it
    std::string socket_;
    bool started_ = false;
    pid_t sandbox_pid_ = -1; // the sandbox the server runs in, if any
};

} // namespace zerun_test

#define ZERUN_REQUIRE_TTY_SESSION()                                                                \
    do {                                                                                           \
        if (auto zerun_reason_ = ::zerun_test::TtySession::unavailable_reason())                   \
            GTEST_SKIP() << *zerun_reason_;                                                        \
    } while (0)
