// The full-screen terminal's cost on a pseudo-terminal, against its floor. Counters:
//   - BM_DialogCycle: opening the terminal (raw mode, alternate screen, screen, clear), drawing
//     the confirm dialog's frame and closing it again; bytes is what one cycle writes;
//   - BM_RawToggleAndWrite: the floor, raw mode on and off plus a write of the same byte count;
//   - ratio (on BM_DialogCycle): its time over the floor's, measured side by side (target at
//     most 2);
//   - BM_RedrawOneCell: a frame with one changed cell; bytes per frame (target below 64).
// And what an operator's terminal sees of a dialog and of the progress view, each run in a child
// process with the pseudo-terminal as its controlling terminal (standard input and output), the
// figures the median of ROUNDS rounds of a fresh child each:
//   - BM_IdleDialog: the confirm dialog left alone for WINDOW after its first frame:
//     idle_bytes_per_s (target below 100), cursor_only (1 when those bytes were nothing but
//     cursor sequences), then a lone Esc: esc_ms, from the write of the Esc until the dialog has
//     left the alternate screen (target below 50);
//   - BM_ProgressStep: the progress view while a step runs for longer than WINDOW, measured from
//     the step's first frame: step_bytes_per_s (target below 400) and cpu_percent, the child's
//     processor time (all its threads) over the window's wall time (target below 1).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "support/bench_support.hpp"
#include "system/setup/ui/dialogs.hpp"
#include "system/setup/ui/progress.hpp"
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

// ---- a dialog and the progress view in a child process on a pseudo-terminal ----------------

constexpr int ROUNDS = 5;
constexpr std::chrono::milliseconds WINDOW{3000};
constexpr std::string_view CONFIRM_QUESTION = "Reboot now to finalize network and SSH configuration changes?";
constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A child process whose controlling terminal, standard input and standard output are the slave
// side of a fresh 80x24 pseudo-terminal (standard error goes to /dev/null, so only what the
// terminal layer writes is counted); `body` runs in it and the child ends with its status.
struct ChildOnPty {
    int master = -1;
    pid_t pid = -1;
    std::string out; // everything read from the master so far
    bool closed = false;

    explicit ChildOnPty(const std::function<int()>& body)
    {
        winsize ws{24, 80, 0, 0};
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty failed");
        pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            close(master);
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(null, 2);
            if (slave > 2)
                close(slave);
            int status = 1;
            try {
                status = body();
            } catch (...) {
            }
            _exit(status);
        }
        close(slave);
    }
    ~ChildOnPty()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
    }
    ChildOnPty(const ChildOnPty&) = delete;
    ChildOnPty& operator=(const ChildOnPty&) = delete;

    // Reads what comes until `until` is reached; true when `done(out)` held before that.
    bool read_until(Clock::time_point until, const std::function<bool(const std::string&)>& done)
    {
        char buf[65536];
        pollfd p{master, POLLIN, 0};
        while (!done(out)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            if (poll(&p, 1, static_cast<int>(left) + 1) <= 0)
                continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) {
                closed = true; // the child has closed the terminal: nothing more will come
                return done(out);
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads everything that comes until `until`.
    void read_all_until(Clock::time_point until)
    {
        read_until(until, [](const std::string&) { return false; });
    }
    // Waits until the output, from `from` on, holds `marker` followed by the end of a frame. (A
    // frame skips the cells it leaves blank, so the marker is best a word without blanks.)
    bool wait_for_frame_with(std::string_view marker, std::size_t from = 0)
    {
        return read_until(Clock::now() + std::chrono::seconds(10), [&](const std::string& o) {
            const std::size_t at = o.find(marker, from);
            return at != std::string::npos && o.find(HIDE_CURSOR, at) != std::string::npos;
        });
    }
    // The child's processor time so far, all its threads.
    double cpu_seconds() const
    {
        clockid_t clock;
        timespec t{};
        if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0)
            throw std::runtime_error("cannot read the child's processor time");
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    // Waits for the child's end; its exit status, or -1 when it did not end by itself in time.
    int wait_exit()
    {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Its output is read away meanwhile, so a child still writing is not held up.
            if (closed)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
                read_all_until(Clock::now() + std::chrono::milliseconds(10));
        }
        return -1;
    }
};

// Whether the bytes are nothing but cursor sequences: hide, show, move.
bool only_cursor_sequences(const std::string& bytes)
{
    static const std::regex cursor(R"((\x1b\[\?25[lh]|\x1b\[[0-9]+;[0-9]+H)*)");
    return std::regex_match(bytes, cursor);
}

void set_figure(benchmark::State& state, const char* name, std::vector<double> rounds, double target)
{
    const double median = zerun_bench::median(rounds);
    state.counters[name] = median;
    state.counters[std::string(name) + "_max"] = *std::max_element(rounds.begin(), rounds.end());
    state.counters[std::string(name) + "_target"] = target;
}

std::string verdict(const std::vector<std::pair<std::string, bool>>& checks)
{
    std::string label = zerun_bench::machine_load();
    for (const auto& [what, met] : checks)
        label += ", " + what + (met ? " within" : " ABOVE") + " target";
    return label;
}

void BM_IdleDialog(benchmark::State& state)
{
    std::vector<double> idle_rates, esc_ms;
    bool cursor_only = true;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            ChildOnPty child([] { return ui::confirm_dialog(CONFIRM_QUESTION, true) ? 0 : 3; });
            if (!child.wait_for_frame_with("cancel")) {
                state.SkipWithError("the dialog's first frame did not come");
                return;
            }
            const std::size_t start = child.out.size();
            const auto t0 = Clock::now();
            child.read_all_until(t0 + WINDOW);
            const double seconds = ms_between(t0, Clock::now()) / 1000;
            const std::string idle = child.out.substr(start);
            idle_rates.push_back(static_cast<double>(idle.size()) / seconds);
            cursor_only = cursor_only && only_cursor_sequences(idle);

            const std::size_t before_esc = child.out.size();
            const auto sent = Clock::now();
            if (write(child.master, "\x1b", 1) != 1) {
                state.SkipWithError("cannot type Esc");
                return;
            }
            const bool left = child.read_until(sent + std::chrono::seconds(5), [&](const std::string& o) {
                return o.find(term::LEAVE_ALTERNATE_SCREEN, before_esc) != std::string::npos;
            });
            const auto acted = Clock::now();
            if (!left || child.wait_exit() != 0) {
                state.SkipWithError("the dialog did not answer Esc with its default");
                return;
            }
            esc_ms.push_back(ms_between(sent, acted));
        }
    }
    const double idle = zerun_bench::median(idle_rates);
    const double esc = zerun_bench::median(esc_ms);
    set_figure(state, "idle_bytes_per_s", idle_rates, 100);
    set_figure(state, "esc_ms", esc_ms, 50);
    state.counters["cursor_only"] = cursor_only ? 1 : 0;
    state.SetLabel(verdict({{"idle bytes", idle < 100 && cursor_only}, {"Esc latency", esc < 50}}));
}
BENCHMARK(BM_IdleDialog)->Iterations(1)->Unit(benchmark::kMillisecond);

runtime::Task<void> sleeping_step(long long ms) { co_await runtime::sleep_for_ms(ms); }

// The progress view of three steps whose second runs for `step_ms`; ends once the view is closed.
runtime::Task<void> progress_with_waiting_step(long long step_ms)
{
    ui::ProgressView view;
    view.title = "Installing packages";
    view.titles = {"Update package lists", "Install fail2ban", "Enable the firewall"};
    view.details = {"", "Intrusion prevention", ""};
    view.statuses = {ui::StepStatus::done, ui::StepStatus::pending, ui::StepStatus::pending};
    ui::SetupTerminal terminal = ui::init_terminal();
    ui::draw_progress_view(terminal, view);
    runtime::JoinHandle<void> step = runtime::spawn(sleeping_step(step_ms));
    co_await ui::run_progress_step(terminal, view, 1, step);
    ui::restore_terminal(std::move(terminal));
}

void BM_ProgressStep(benchmark::State& state)
{
    std::vector<double> rates, cpu;
    const auto step_ms = (WINDOW + std::chrono::milliseconds(1500)).count();
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            ChildOnPty child([step_ms] {
                runtime::build_on_main_thread();
                runtime::block_on(progress_with_waiting_step(step_ms));
                return 0;
            });
            // The view's first frame, then the first frame of the running step (its spinner).
            if (!child.wait_for_frame_with("abort") ||
                !child.wait_for_frame_with(HIDE_CURSOR, child.out.find(HIDE_CURSOR) + HIDE_CURSOR.size())) {
                state.SkipWithError("the progress view's first frames did not come");
                return;
            }
            const std::size_t start = child.out.size();
            const double cpu0 = child.cpu_seconds();
            const auto t0 = Clock::now();
            child.read_all_until(t0 + WINDOW);
            const double cpu1 = child.cpu_seconds();
            const double seconds = ms_between(t0, Clock::now()) / 1000;
            rates.push_back(static_cast<double>(child.out.size() - start) / seconds);
            cpu.push_back(100 * (cpu1 - cpu0) / seconds);
            if (!child.read_until(Clock::now() + std::chrono::seconds(10), [](const std::string& o) {
                    return o.find(term::LEAVE_ALTERNATE_SCREEN) != std::string::npos;
                }) ||
                child.wait_exit() != 0) {
                state.SkipWithError("the progress view did not end with its step");
                return;
            }
        }
    }
    const double rate = zerun_bench::median(rates);
    const double cpu_percent = zerun_bench::median(cpu);
    set_figure(state, "step_bytes_per_s", rates, 400);
    set_figure(state, "cpu_percent", cpu, 1);
    state.SetLabel(verdict({{"step bytes", rate < 400}, {"CPU", cpu_percent < 1}}));
}
BENCHMARK(BM_ProgressStep)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
