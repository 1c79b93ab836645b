#pragma once
// A pseudo-terminal pair for in-process terminal tests, and the count of open descriptors.
// Header-only, so the programs the terminal tests run can use it as well.

#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zerun_test {

struct Pty {
    int master = -1;
    int slave = -1;
    explicit Pty(unsigned short columns = 80, unsigned short rows = 24)
    {
        winsize ws{rows, columns, 0, 0};
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty failed");
    }
    ~Pty()
    {
        close(master);
        close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // What the slave side wrote, until nothing more comes for `quiet_ms`.
    std::string drain(int quiet_ms = 20) const
    {
        std::string out;
        char buf[65536];
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, quiet_ms) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Types into the terminal; false when the write fell short.
    bool send(std::string_view s) const { return write(master, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
};

// Descriptors open in this process.
inline int open_fd_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1; // the listing's own descriptor
}

} // namespace zerun_test
