#include "tools/terminal/screen.hpp"

#include <fcntl.h>
#include <poll.h>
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

void check_writable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do
        rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw Error::os(errno);
    if (p.revents & POLLNVAL)
        throw Error::os(EBADF);
    if (p.revents & (POLLERR | POLLHUP))
        throw Error::os(EIO);
}

Screen::Screen(int output) : output_(output)
{
    Rect size = query_size();
    previous_ = Buffer(size.width, size.height);
    // The frame drawn into is made by the first draw. That draw follows at once (a dialog opens
    // and draws), so it takes the size read here instead of asking again; a resize in between
    // shows at the next frame, as any other does.
    size_fresh_ = true;
}

Screen::~Screen()
{
    if (!cursor_hidden_ && pending_.empty())
        return;
    try {
        finish({});
    } catch (const Error& e) {
        std::fprintf(stderr, "Failed to show the cursor again: %s\n", e.message().c_str());
    }
}

void Screen::queue(std::string_view sequence) { pending_ += sequence; }

void Screen::finish(std::string_view tail)
{
    out_.clear();
    out_.swap(pending_);
    out_ += tail;
    if (cursor_hidden_)
        out_ += SHOW_CURSOR;
    cursor_hidden_ = false;
    if (!out_.empty())
        write(out_);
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
    queue(CLEAR_SCREEN);
    previous_.reset();
}

void Screen::draw(const std::function<void(Frame&)>& render)
{
    const Rect size = size_fresh_ ? previous_.area() : query_size();
    size_fresh_ = false;
    out_.clear();
    out_.swap(pending_);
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
