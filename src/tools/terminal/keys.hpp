#pragma once
// Keyboard input from a terminal in raw mode: the decoding of raw bytes into key events, shared by
// the password prompt and the full-screen dialogs, and a reader that waits for input with poll(2).
//
// Keys are reported by their code alone: a control byte is its letter (Ctrl+C is the character
// c), Alt+key is the key, modifier parameters of escape sequences are dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zerun_server::tools::terminal {

enum class KeyCode {
    character, // KeyEvent::ch holds the character
    enter,
    escape,
    up,
    down,
    left,
    right,
    backspace,
    delete_key,
    tab,
    back_tab,
    home,
    end,
    page_up,
    page_down,
    insert,
    function, // F1 to F20 and other keys no caller handles
};

struct KeyEvent {
    KeyCode code = KeyCode::character;
    char32_t ch = 0;
    // Set for the control bytes 0x00 to 0x1F that are read as a letter or digit (Ctrl+C is the
    // character c with this set). Dialogs never look at it.
    bool control = false;
};

// One decoded unit of input: a key, an event that is not a key (mouse, focus report), or bytes
// that mean nothing (invalid UTF-8, unknown sequences).
struct InputEvent {
    enum class Kind { key, other, ignored };
    Kind kind = Kind::ignored;
    KeyEvent key;
};

struct Decoded {
    InputEvent event;
    // Bytes used; 0 means the bytes so far are the start of an event whose rest is still to come.
    std::size_t used = 0;
};

// Decodes the first event in `input`. `more` tells whether further bytes may still arrive: an Esc
// alone, or an Esc followed by the start of a sequence, is taken as it stands only when not.
// A character split across reads is always waited for (used 0) while `more` holds.
Decoded decode_input(std::string_view input, bool more);

// How long the rest of an escape sequence may take to arrive before a lone Esc counts as Esc.
// A terminal sends a key's whole sequence in one write, so the rest is normally there at once;
// the wait only covers a sequence split on its way (a slow link), and is kept short because every
// lone Esc pays it before the dialog acts (with the closing, well within 50 ms).
inline constexpr int ESCAPE_WAIT_MS = 30;

// Reads events from a terminal descriptor (not owned). Bytes read past the first event are kept
// for the next call.
class KeyReader {
public:
    explicit KeyReader(int fd) : fd_(fd) {}

    // Waits up to timeout_ms (negative: without limit) for the next event. Nothing when the time
    // passed. Read failures are thrown as the system's error; the end of input as "end of input".
    std::optional<InputEvent> next(int timeout_ms);

    // Whether bytes are waiting (read and not yet decoded, or readable now).
    bool input_pending();

private:
    bool wait_readable(int timeout_ms);
    void read_available();

    int fd_;
    std::string pending_;
};

} // namespace zerun_server::tools::terminal
