#pragma once
// The operator's terminal: whether there is one, TERM for full-screen work, raw mode, the decoding
// of raw key input and the hidden password prompt built on them.

#include <cstddef>
#include <string>
#include <string_view>

#include <termios.h>

namespace zerun_server::tools::terminal {

inline constexpr std::string_view TERM_FALLBACK = "linux";

// True when standard input and standard output are both terminals.
bool is_interactive_terminal();

// Sets TERM to "linux" when it is unset, not valid UTF-8, or exactly "dumb"; true when it did.
bool ensure_term_env();

// Raw mode on a terminal descriptor for the life of the value (no line editing, no echo, no
// signal keys, no output processing); the saved settings come back exactly on restore(),
// disable() or destruction. Fails with the given message ("Failed to enable raw mode") and the
// system's error as its cause.
class RawMode {
public:
    explicit RawMode(int fd, std::string_view failure_message = "Failed to enable raw mode");
    ~RawMode() { restore(); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    // Puts the saved settings back, ignoring a failure.
    void restore() noexcept;
    // Puts the saved settings back; throws the system's error when that fails (raw mode then
    // counts as still on, so destruction tries once more).
    void disable();
    bool active() const noexcept { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Asks for a hidden password on the terminal: the prompt on standard output, the keys read raw
// from standard input with nothing echoed. The descriptors are parameters for tests only.
std::string prompt_password(std::string_view prompt, int in_fd = 0, int out_fd = 1);

// What one password-prompt event does to the buffer.
enum class PromptKey { append, backspace, enter, escape, ignore };

// Splits raw terminal input into prompt events. `more` tells whether further bytes are waiting
// (a lone Esc is Esc only when nothing follows it). Gives the event and the bytes it used; the
// text to append for `append`. A used count of 0 means the bytes so far are an incomplete event.
struct DecodedKey {
    PromptKey key = PromptKey::ignore;
    std::size_t used = 0;
    std::string text;
};
DecodedKey decode_key(std::string_view input, bool more);

} // namespace zerun_server::tools::terminal
