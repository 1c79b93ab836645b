/*
 * Reads a hidden password from a terminal, and holds the terminal checks and the raw-mode guard
 * this needs. Control runs from the prompt text through raw mode into a loop in which decoded
 * events become buffer edits until Enter or Esc ends it. The same event mapping also serves
 * callers that decode bytes themselves. The guard's destructor puts the terminal settings back
 * when an exception leaves the loop.
 */
#include "tools/terminal/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "error.hpp"
#include "tools/sys.hpp"
#include "tools/terminal/keys.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::terminal {

namespace text = tools::text;

bool is_interactive_terminal() { return isatty(0) == 1 && isatty(1) == 1; }

bool ensure_term_env()
{
    const char* term = std::getenv("TERM");
    if (term != nullptr && text::is_valid_utf8(term) && std::string_view(term) != "dumb")
        return false;
    // The fallback's data() works as a C string because the view covers a whole string literal;
    // the last argument lets an existing value be replaced.
    setenv("TERM", TERM_FALLBACK.data(), 1);
    return true;
}

// ---- password prompt ----------------------------------------------------------------------------

namespace {

// What a key does to the password buffer.
DecodedKey prompt_event(const InputEvent& event, std::size_t used)
{
    DecodedKey k;
    k.used = used;
    if (event.kind != InputEvent::Kind::key)
        return k;
    switch (event.key.code) {
    case KeyCode::character:
        k.key = PromptKey::append;
        k.text = text::encode_utf8(event.key.ch);
        break;
    case KeyCode::enter:
        k.key = PromptKey::enter;
        break;
    case KeyCode::backspace:
        k.key = PromptKey::backspace;
        break;
    case KeyCode::escape:
        k.key = PromptKey::escape;
        break;
    default:
        break;
    }
    return k;
}

} // namespace

DecodedKey decode_key(std::string_view input, bool more)
{
    Decoded d = decode_input(input, more);
    // Zero used bytes tell the caller to keep its input and try again with more.
    if (d.used == 0)
        return {};
    return prompt_event(d.event, d.used);
}

RawMode::RawMode(int fd, std::string_view failure_message) : fd_(fd)
{
    if (tcgetattr(fd_, &saved_) != 0)
        throw Error::os(errno).context(std::string(failure_message));
    termios raw = saved_;
    cfmakeraw(&raw);
    if (tcsetattr(fd_, TCSANOW, &raw) != 0)
        throw Error::os(errno).context(std::string(failure_message));
    // Set only once raw mode is on: restore() and disable() do nothing before that.
    active_ = true;
}

void RawMode::disable()
{
    if (!active_)
        return;
    int rc;
    do
        rc = tcsetattr(fd_, TCSANOW, &saved_);
    while (rc != 0 && errno == EINTR);
    // Throwing before the flag is cleared leaves the destructor a further attempt.
    if (rc != 0)
        throw Error::os(errno);
    active_ = false;
}

void RawMode::restore() noexcept
{
    if (active_)
        (void)tcsetattr(fd_, TCSANOW, &saved_);
    // Cleared even on failure, so the destructor does nothing after an explicit restore.
    active_ = false;
}

namespace {

// Removes one whole code point by stepping back over UTF-8 continuation bytes (10xxxxxx). With
// "aé" (61 C3 A9) it starts at A9, stops at C3 and leaves "a".
void pop_char(std::string& buffer)
{
    if (buffer.empty())
        return;
    std::size_t i = buffer.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(buffer[i]) & 0xC0) == 0x80)
        --i;
    buffer.erase(i);
}

bool is_blank(std::string_view s)
{
    for (char32_t cp : text::code_points(s))
        if (!text::is_unicode_space(cp))
            return false;
    return true;
}

} // namespace

std::string prompt_password(std::string_view prompt, int in_fd, int out_fd)
{
    if (isatty(in_fd) != 1)
        throw Error("Password is required but stdin is not a TTY. Provide --password instead.");
    // Text already buffered in stdout must go out first, because the prompt is written straight to
    // the descriptor and would overtake it.
    if (out_fd == 1)
        std::fflush(stdout);
    try {
        sys::write_all(out_fd, prompt);
        if (out_fd == 1 && std::fflush(stdout) != 0)
            throw Error::os(errno);
    } catch (const Error& e) {
        throw e.context("Failed to flush password prompt");
    }

    // Entered after the prompt is written, so a failed write leaves the terminal settings
    // untouched.
    RawMode raw(in_fd);
    KeyReader reader(in_fd);
    std::string buffer;
    while (true) {
        std::optional<InputEvent> event;
        try {
            event = reader.next(-1);
        } catch (const Error& e) {
            throw e.context("Failed to read password input");
        }
        if (!event)
            continue;
        // The reader has already consumed the event's bytes, so the count passed is 0.
        DecodedKey k = prompt_event(*event, 0);
        switch (k.key) {
        case PromptKey::append:
            buffer += k.text;
            break;
        case PromptKey::backspace:
            pop_char(buffer);
            break;
        case PromptKey::escape:
            raw.restore();
            throw Error("Password input cancelled");
        case PromptKey::enter:
            // Restored before the line break, which then goes out under the terminal's normal
            // output settings.
            raw.restore();
            try {
                sys::write_all(out_fd, "\n");
            } catch (const Error&) {
                // The line break is cosmetic; the password was read.
            }
            // An empty buffer counts as blank too, so one check covers no input and white space
            // alone.
            if (is_blank(buffer))
                throw Error("Password cannot be empty");
            return buffer;
        case PromptKey::ignore:
            break;
        }
    }
}

} // namespace zerun_server::tools::terminal
