#include "tools/terminal/prompt.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "error.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::terminal {

namespace text = tools::text;

bool is_interactive_terminal() { return isatty(0) == 1 && isatty(1) == 1; }

void ensure_term_env()
{
    const char* term = std::getenv("TERM");
    if (term == nullptr || !text::is_valid_utf8(term) || std::string_view(term) == "dumb")
        setenv("TERM", TERM_FALLBACK.data(), 1);
}

// ---- password prompt ----------------------------------------------------------------------------

namespace {

// How long the rest of an escape sequence may take to arrive before a lone Esc counts as Esc.
constexpr int ESCAPE_WAIT_MS = 50;

bool is_csi_final(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

std::size_t utf8_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// Decodes one character key (the bytes after an optional Alt prefix).
DecodedKey decode_char(std::string_view input, std::size_t offset, bool more)
{
    unsigned char c = static_cast<unsigned char>(input[offset]);
    DecodedKey k;
    if (c == '\r') {
        k.key = PromptKey::enter;
        k.used = offset + 1;
        return k;
    }
    if (c == '\t') {
        k.key = PromptKey::ignore;
        k.used = offset + 1;
        return k;
    }
    if (c == 0x7F || c == 0x08) {
        k.key = PromptKey::backspace;
        k.used = offset + 1;
        return k;
    }
    k.used = offset + 1;
    k.key = PromptKey::append;
    if (c >= 0x01 && c <= 0x1A) {
        // Control and a letter: the plain letter (Control+C is the letter c, not a cancel).
        k.text.push_back(static_cast<char>('a' + c - 1));
        return k;
    }
    if (c >= 0x1C && c <= 0x1F) {
        k.text.push_back(static_cast<char>('4' + c - 0x1C));
        return k;
    }
    if (c == 0x00) {
        k.text.push_back(' ');
        return k;
    }
    std::size_t len = utf8_length(c);
    if (len == 0) {
        k.key = PromptKey::ignore;
        return k;
    }
    if (input.size() - offset < len) {
        if (more)
            return DecodedKey{PromptKey::ignore, 0, {}};
        k.key = PromptKey::ignore;
        k.used = input.size();
        return k;
    }
    std::string_view ch = input.substr(offset, len);
    if (!text::is_valid_utf8(ch)) {
        k.key = PromptKey::ignore;
        return k;
    }
    k.text = std::string(ch);
    k.used = offset + len;
    return k;
}

} // namespace

DecodedKey decode_key(std::string_view input, bool more)
{
    if (input.empty())
        return {};
    if (static_cast<unsigned char>(input[0]) != 0x1B)
        return decode_char(input, 0, more);
    if (input.size() == 1) {
        if (more)
            return {};
        return DecodedKey{PromptKey::escape, 1, {}};
    }
    unsigned char second = static_cast<unsigned char>(input[1]);
    if (second == '[') {
        // A control sequence (arrows, function keys, focus, mouse reports): read to its final
        // byte and ignore it.
        if (input.size() == 2)
            return more ? DecodedKey{} : DecodedKey{PromptKey::append, 2, "["};
        if (input[2] == 'M') {
            // Legacy mouse report: three more bytes follow.
            if (input.size() < 6)
                return more ? DecodedKey{} : DecodedKey{PromptKey::ignore, input.size(), {}};
            return DecodedKey{PromptKey::ignore, 6, {}};
        }
        for (std::size_t i = 2; i < input.size(); ++i)
            if (is_csi_final(static_cast<unsigned char>(input[i])))
                return DecodedKey{PromptKey::ignore, i + 1, {}};
        return more ? DecodedKey{} : DecodedKey{PromptKey::ignore, input.size(), {}};
    }
    if (second == 'O') {
        if (input.size() == 2)
            return more ? DecodedKey{} : DecodedKey{PromptKey::append, 2, "O"};
        return DecodedKey{PromptKey::ignore, 3, {}};
    }
    if (second == 0x1B)
        return DecodedKey{PromptKey::escape, 1, {}};
    // Alt and a key: the key itself.
    return decode_char(input, 1, more);
}

RawMode::RawMode(int fd) : fd_(fd)
{
    if (tcgetattr(fd_, &saved_) != 0)
        throw Error::os(errno).context("Failed to enable raw mode");
    termios raw = saved_;
    cfmakeraw(&raw);
    if (tcsetattr(fd_, TCSANOW, &raw) != 0)
        throw Error::os(errno).context("Failed to enable raw mode");
    active_ = true;
}

void RawMode::restore() noexcept
{
    if (active_)
        (void)tcsetattr(fd_, TCSANOW, &saved_);
    active_ = false;
}

namespace {

bool input_waiting(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    while (true) {
        int rc = poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

// Reads what is there (at least one byte); throws the read failure.
void read_more(int fd, std::string& pending)
{
    char buf[256];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error::os(errno).context("Failed to read password input");
        if (n == 0)
            throw Error("end of input").context("Failed to read password input");
        pending.append(buf, static_cast<std::size_t>(n));
        return;
    }
}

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
    if (out_fd == 1)
        std::fflush(stdout);
    try {
        sys::write_all(out_fd, prompt);
        if (out_fd == 1 && std::fflush(stdout) != 0)
            throw Error::os(errno);
    } catch (const Error& e) {
        throw e.context("Failed to flush password prompt");
    }

    RawMode raw(in_fd);
    std::string buffer;
    std::string pending;
    while (true) {
        if (pending.empty())
            read_more(in_fd, pending);
        DecodedKey k = decode_key(pending, true);
        if (k.used == 0 && pending.front() != '\x1b') {
            // A character split across reads: its rest is on the way.
            read_more(in_fd, pending);
            continue;
        }
        if (k.used == 0) {
            // Esc may begin a key sequence whose rest is on its way; when nothing more comes soon,
            // what is there is taken as it stands (a lone Esc is Esc).
            if (input_waiting(in_fd, ESCAPE_WAIT_MS)) {
                read_more(in_fd, pending);
                continue;
            }
            k = decode_key(pending, false);
        }
        pending.erase(0, k.used);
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
            raw.restore();
            try {
                sys::write_all(out_fd, "\n");
            } catch (const Error&) {
                // The line break is cosmetic; the password was read.
            }
            if (is_blank(buffer))
                throw Error("Password cannot be empty");
            return buffer;
        case PromptKey::ignore:
            break;
        }
    }
}

} // namespace zerun_server::tools::terminal
