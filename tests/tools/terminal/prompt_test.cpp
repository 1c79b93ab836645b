// The hidden password prompt, driven through a pseudo-terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tools/terminal/prompt.hpp"
#include "error.hpp"
#include "support/pty.hpp"

using namespace zerun_server;
using namespace zerun_server::tools::terminal;

namespace {

using zerun_test::Pty;

// Result of one run of the prompt. A run fills either password or error and leaves the other
// empty; shown is filled later, after the prompt has ended.
struct Outcome {
    std::string password;
    std::string error;
    std::string shown; // what the terminal showed
};

// Runs the prompt on the slave side and types the chunks on the master side, pausing between
// chunks so each arrives as a read of its own.
Outcome type_into_prompt(const std::vector<std::string>& chunks, int pause_ms = 80)
{
    Pty pty;
    // The prompt blocks while it waits for keys, so it runs on its own thread while this one
    // types. It holds pty by reference, which works because result.get() is reached before pty
    // goes out of scope.
    auto result = std::async(std::launch::async, [&]() -> Outcome {
        try {
            return {prompt_password("Enter manager password (input hidden): ", pty.slave, pty.slave), {}, {}};
        } catch (const Error& e) {
            return {{}, e.message(), {}};
        }
    });
    for (const auto& chunk : chunks) {
        // The pause also comes before the first chunk. It gives the prompt time to switch the
        // terminal mode; bytes arriving earlier would still be echoed and have their carriage
        // return translated by the terminal.
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        EXPECT_EQ(write(pty.master, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    // Without this limit a prompt that misses its final key would hang the whole test run in
    // result.get(). The carriage return typed below acts as Enter.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Unblock the reader so the test ends.
        (void)write(pty.master, "\r", 1);
        ADD_FAILURE() << "prompt did not finish";
    }
    // The prompt has finished once get() returns, so its output is already queued on the master
    // side and can be collected in one go.
    Outcome out = result.get();
    char buf[4096];
    pollfd p{pty.master, POLLIN, 0};
    // Nothing marks the end of the output, so 50 ms of silence counts as the end.
    while (poll(&p, 1, 50) > 0) {
        ssize_t n = read(pty.master, buf, sizeof buf);
        // Leaving here on 0 or -1 also keeps a negative count out of the cast to size_t below.
        if (n <= 0)
            break;
        out.shown.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace

TEST(PasswordPrompt, KeysThroughAPseudoTerminal)
{
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::string password;
        std::string error;
    };
    // Each case gets a fresh pseudo-terminal. In the multi-byte case the buffer holds 61 c3 a4,
    // and a single 7f must remove both c3 and a4 to leave "a". In the control case, 03 and 04
    // arrive as plain bytes instead of raising a signal or ending input, and become c and d.
    const std::vector<Case> cases = {
        {"enter", {"secret\r"}, "secret", ""},
        {"trailing blank kept", {"pw \r"}, "pw ", ""},
        {"backspace over a multi-byte character", {"a\xc3\xa4", "\x7f", "\r"}, "a", ""},
        {"backspace on an empty buffer", {"\x7f\x7f", "ok\r"}, "ok", ""},
        {"control-h also erases", {"ab\x08", "\r"}, "a", ""},
        {"lone escape cancels", {"abc", "\x1b"}, "", "Password input cancelled"},
        {"arrows and function keys are ignored", {"a\x1b[A", "\x1b[D", "\x1bOB", "\x1b[15~", "b\r"}, "ab", ""},
        {"control and a letter give the letter", {"x\x03\x04", "\r"}, "xcd", ""},
        {"alt and a letter give the letter", {"\x1bq", "\r"}, "q", ""},
        {"tab is ignored", {"a\tb\r"}, "ab", ""},
        {"three blanks are empty", {"   \r"}, "", "Password cannot be empty"},
        {"nothing is empty", {"\r"}, "", "Password cannot be empty"},
        {"unicode white space is empty", {"\xe2\x80\x83\r"}, "", "Password cannot be empty"},
        {"a character split over two reads", {"\xe2\x82", "\xac\r"}, "\xe2\x82\xac", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = type_into_prompt(c.chunks);
        EXPECT_EQ(o.password, c.password);
        EXPECT_EQ(o.error, c.error);
        // The prompt is shown and nothing that was typed is echoed.
        EXPECT_EQ(o.shown.rfind("Enter manager password (input hidden): ", 0), 0u) << o.shown;
        // The prompt text is 39 bytes long, so the search starts right behind it; a password such
        // as "a" would otherwise be found in the word "manager". An empty password is skipped
        // because an empty string is found at any valid position.
        if (!c.password.empty()) {
            EXPECT_EQ(o.shown.find(c.password, 39), std::string::npos) << o.shown;
        }
    }
}

TEST(PasswordPrompt, TerminalModeIsRestored)
{
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // The two inputs cover both ways out: "pw" with Enter returns normally, and a lone Esc leaves
    // through an Error. Both passes share one terminal, so a mode left behind by the first also
    // shows in the second.
    for (const char* keys : {"pw\r", "\x1b"}) {
        auto done = std::async(std::launch::async, [&] {
            try {
                (void)prompt_password("p: ", pty.slave, pty.slave);
            } catch (const Error&) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(write(pty.master, keys, strlen(keys)), 0);
        // Waiting for the prompt to end comes before reading the mode, or the check could see the
        // terminal while it is still switched.
        done.get();
        termios after{};
        ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
    }
}

TEST(PasswordPrompt, NoTerminalNoPrompt)
{
    // A pipe end is a valid descriptor but no terminal, which is what the prompt has to notice
    // before it prints or reads.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    try {
        (void)prompt_password("p: ", fds[0], out[1]);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Password is required but stdin is not a TTY. Provide --password instead.");
    }
    // With the write end closed, reading an empty pipe returns 0 at once instead of blocking. A
    // single printed byte would make the read below return 1.
    close(out[1]);
    char c;
    EXPECT_EQ(read(out[0], &c, 1), 0); // nothing printed
    // out[1] is left out because it was closed above; its number could by now belong to another
    // descriptor.
    for (int fd : {fds[0], fds[1], out[0]})
        close(fd);
}

TEST(PasswordPrompt, KeyDecoding)
{
    struct Case {
        std::string input;
        // Tells the decoder whether further bytes may still come. With true, an unfinished
        // sequence gives used 0, meaning wait; with false, the same bytes must be settled now, so
        // a lone 1b becomes escape.
        bool more;
        PromptKey key;
        // Bytes to remove from the front of the input. For c3 a4 followed by "rest" it is 2,
        // leaving "rest" for the next call.
        std::size_t used;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"\r", false, PromptKey::enter, 1, ""},
        {"\n", false, PromptKey::append, 1, "j"}, // Control+J: raw mode has no line feed key
        {"\x7f", false, PromptKey::backspace, 1, ""},
        {"\x1b", false, PromptKey::escape, 1, ""},
        {"\x1b", true, PromptKey::ignore, 0, ""},
        {"\x1b\x1b", false, PromptKey::escape, 1, ""},
        {"\x1b[A", false, PromptKey::ignore, 3, ""},
        {"\x1b[1;5C", false, PromptKey::ignore, 6, ""},
        {"\x1b[1;5", true, PromptKey::ignore, 0, ""},
        {"\x1b[M !!", false, PromptKey::ignore, 6, ""},
        {"\x1b[<0;3;4M", false, PromptKey::ignore, 9, ""},
        {"\x1bOP", false, PromptKey::ignore, 3, ""},
        {"\x1bx", false, PromptKey::append, 2, "x"},
        {"\x1b[", false, PromptKey::append, 2, "["},
        {"\x03", false, PromptKey::append, 1, "c"},
        {"\x1a", false, PromptKey::append, 1, "z"},
        {"\xc3\xa4rest", false, PromptKey::append, 2, "\xc3\xa4"},
        {"\xc3", true, PromptKey::ignore, 0, ""},
        {"\xff", false, PromptKey::ignore, 1, ""},
        {"\t", false, PromptKey::ignore, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        DecodedKey k = decode_key(c.input, c.more);
        EXPECT_EQ(k.key, c.key);
        EXPECT_EQ(k.used, c.used);
        EXPECT_EQ(k.text, c.text);
    }
}
