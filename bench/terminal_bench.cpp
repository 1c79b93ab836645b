// The full-screen terminal's cost on a pseudo-terminal, against its floor. Counters:
//   - BM_DialogCycle: opening the terminal (raw mode, alternate screen, screen, clear), drawing
//     the confirm dialog's frame and closing it again; bytes is what one cycle writes;
//   - BM_RawToggleAndWrite: the floor, raw mode on and off plus a write of the same byte count;
//   - ratio (on BM_DialogCycle): its time over the floor's, measured side by side (target at
//     most 2);
//   - BM_RedrawOneCell: a frame with one changed cell; bytes per frame (target below 64).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "system/setup/ui/dialogs.hpp"
#include "tools/terminal/prompt.hpp"
#include "tools/terminal/screen.hpp"
#include "tools/terminal/widgets.hpp"

using namespace zerun_server;
namespace ui = zerun_server::system::setup::ui;
namespace term = zerun_server::tools::terminal;

namespace {

// A pseudo-terminal of 80x24 whose output is read away as it comes.
struct Pty {
    int master = -1;
    int slave = -1;
    std::atomic<bool> stop{false};
    std::thread reader;
    Pty()
    {
        winsize ws{24, 80, 0, 0};
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty failed");
        reader = std::thread([this] {
            char buf[65536];
            pollfd p{master, POLLIN, 0};
            while (!stop.load()) {
                if (poll(&p, 1, 10) > 0 && read(master, buf, sizeof buf) <= 0)
                    return;
            }
        });
    }
    ~Pty()
    {
        stop = true;
        reader.join();
        close(master);
        close(slave);
    }
};

std::uint64_t dialog_cycle(int fd)
{
    ui::SetupTerminal t = ui::init_terminal(term::TerminalDevice(fd, fd));
    ui::ListChoice choice;
    t.draw([&](term::Frame& f) { ui::render_confirm(f, "Reboot now to finalize network and SSH configuration changes?", choice); });
    std::uint64_t bytes = t.bytes_written() + term::ENTER_ALTERNATE_SCREEN.size() + term::LEAVE_ALTERNATE_SCREEN.size();
    ui::restore_terminal(std::move(t));
    return bytes;
}

void floor_cycle(int fd, const std::string& bytes)
{
    term::RawMode raw(fd);
    term::write_sequence(fd, bytes);
    raw.disable();
}

double seconds_of(int n, auto&& f)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DialogCycle(benchmark::State& state)
{
    Pty pty;
    const std::uint64_t bytes = dialog_cycle(pty.slave);
    const std::string same_bytes(bytes, 'x');
    double mine = 0, floor = 0;
    for (auto _ : state) {
        mine += seconds_of(1, [&] { dialog_cycle(pty.slave); });
        floor += seconds_of(1, [&] { floor_cycle(pty.slave, same_bytes); });
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["ratio"] = mine / floor;
}
BENCHMARK(BM_DialogCycle)->Iterations(1000);

void BM_RawToggleAndWrite(benchmark::State& state)
{
    Pty pty;
    const std::string same_bytes(dialog_cycle(pty.slave), 'x');
    for (auto _ : state)
        floor_cycle(pty.slave, same_bytes);
    state.counters["bytes"] = static_cast<double>(same_bytes.size());
}
BENCHMARK(BM_RawToggleAndWrite)->Iterations(1000);

void BM_RedrawOneCell(benchmark::State& state)
{
    Pty pty;
    term::Screen screen(pty.slave);
    screen.clear();
    ui::ListChoice choice;
    std::uint64_t n = 0;
    auto render = [&](term::Frame& f) {
        ui::render_confirm(f, "Question?", choice);
        f.buffer.put_char(40, 10, n % 2 ? U'x' : U'y');
    };
    screen.draw(render);
    const std::uint64_t start = screen.bytes_written();
    for (auto _ : state) {
        ++n;
        screen.draw(render);
    }
    state.counters["bytes"] =
        static_cast<double>(screen.bytes_written() - start) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RedrawOneCell);

} // namespace

BENCHMARK_MAIN();
