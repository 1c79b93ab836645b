#pragma once
// The full-screen terminal: the device keys come from and frames go to, the alternate screen, and
// a double-buffered screen that writes only the cells that changed since the previous frame.
//
// The control sequences are fixed (xterm's, which every terminal in use understands, the Linux
// console included) rather than looked up in terminfo: the console's terminfo entry has no
// alternate screen, and TERM falls back to "linux" when unusable.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tools/sys.hpp"
#include "tools/terminal/buffer.hpp"

namespace zerun_server::tools::terminal {

// The operator's terminal as two descriptors: keys are read from `input`, frames written to
// `output`.
class TerminalDevice {
public:
    // Standard input when it is a terminal, else /dev/tty (opened here, closed with the value);
    // standard output for output. Throws the system's error when /dev/tty cannot be opened.
    static TerminalDevice standard();
    // Descriptors the caller keeps open (tests, benchmarks).
    TerminalDevice(int input, int output) : input_(input), output_(output) {}

    int input() const { return input_; }
    int output() const { return output_; }

private:
    sys::UniqueFd owned_;
    int input_;
    int output_;
};

inline constexpr std::string_view ENTER_ALTERNATE_SCREEN = "\x1b[?1049h";
inline constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";
inline constexpr std::string_view CLEAR_SCREEN = "\x1b[2J";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";

// Writes a control sequence whole (the system's error on failure).
void write_sequence(int fd, std::string_view sequence);

// Fails with the system's error when the descriptor cannot take output (closed, hung up), found
// without writing anything.
void check_writable(int fd);

// The double-buffered screen over an output descriptor.
class Screen {
public:
    // Reads the terminal's size; throws the system's error when the descriptor is no terminal.
    explicit Screen(int output);
    // Shows the cursor again when the last frame hid it; a failure is reported on standard error.
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Output is sent in as few writes as possible: queued sequences go out with the next frame
    // (or finish()), so opening, drawing and closing a dialog costs two writes.
    void queue(std::string_view sequence);
    // Clears the terminal (queued); the next frame is drawn in full.
    void clear();
    // Writes what is queued, then `tail`, then shows the cursor when the last frame hid it.
    void finish(std::string_view tail);
    // Draws a frame: `render` fills a blank frame of the terminal's current size (read anew each
    // time, so a resize shows at the next frame; the first frame takes the size the constructor
    // read), and only its differences from the frame before are written.
    void draw(const std::function<void(Frame&)>& render);

    bool cursor_hidden() const { return cursor_hidden_; }
    // Bytes written since the screen was made.
    std::uint64_t bytes_written() const { return written_; }
    // The last frame drawn.
    const Buffer& current() const { return previous_; }

private:
    Rect query_size() const;
    void write(std::string_view bytes);

    int output_;
    Buffer previous_;
    Frame next_;
    std::string out_;
    std::string pending_;
    bool cursor_hidden_ = false;
    bool unknown_ = false; // a write failed part-way: what the terminal shows is not known
    bool size_fresh_ = false; // the size was read by the constructor and no frame drawn since
    std::uint64_t written_ = 0;
};

} // namespace zerun_server::tools::terminal
