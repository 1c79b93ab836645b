#include "tools/terminal/screen.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "error.hpp"

namespace zerun_server::tools::terminal {

TerminalDevice TerminalDevice::standard()
{
    if (isatty(0) == 1)
        return TerminalDevice(0, 1);
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw Error::os(errno);
    TerminalDevice device(fd, 1);
    device.owned_.reset(fd);
    return device;
}

void write_sequence(int fd, std::string_view sequence) { sys::write_all(fd, sequence); }

Screen::Screen(int output) : output_(output)
{
    Rect size = query_size();
    previous_ = Buffer(size.width, size.height);
    next_.buffer = Buffer(size.width, size.height);
}

Screen::~Screen()
{
    if (!cursor_hidden_)
        return;
    try {
        write(SHOW_CURSOR);
    } catch (const Error& e) {
        std::fprintf(stderr, "Failed to show the cursor again: %s\n", e.message().c_str());
    }
}

Rect Screen::query_size() const
{
    winsize ws{};
    if (ioctl(output_, TIOCGWINSZ, &ws) != 0)
        throw Error::os(errno);
    return Rect{0, 0, ws.ws_col, ws.ws_row};
}

void Screen::write(std::string_view bytes)
{
    sys::write_all(output_, bytes);
    written_ += bytes.size();
}

void Screen::clear()
{
    unknown_ = true;
    write(CLEAR_SCREEN);
    previous_.reset();
    unknown_ = false;
}

void Screen::draw(const std::function<void(Frame&)>& render)
{
    const Rect size = query_size();
    out_.clear();
    if (unknown_ || size.width != previous_.width() || size.height != previous_.height()) {
        // After a resize or a failed write the terminal's picture is not known, so the frame is
        // drawn whole.
        previous_ = Buffer(size.width, size.height);
        out_ += CLEAR_SCREEN;
    }
    if (next_.buffer.width() != size.width || next_.buffer.height() != size.height)
        next_.buffer = Buffer(size.width, size.height);
    else
        next_.buffer.reset();
    next_.cursor.reset();
    render(next_);
    append_difference(out_, previous_, next_);
    unknown_ = true;
    write(out_);
    unknown_ = false;
    std::swap(previous_, next_.buffer);
    cursor_hidden_ = !next_.cursor;
}

} // namespace zerun_server::tools::terminal
