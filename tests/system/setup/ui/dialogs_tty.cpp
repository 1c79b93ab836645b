// Runs one setup dialog (or the progress view) on its terminal, for the tests that drive it in a
// terminal of its own. The answer goes to $TTY_DIR/result as "ok: ANSWER" or "error: MESSAGE".
//
//   dialogs_tty [--break-output-on-usr1] COMMAND ARGS...
//   message TITLE TEXT | select TITLE ITEM... | input TITLE INITIAL | confirm QUESTION yes|no
//   packages FLAGS:ITEM... (FLAGS from d default, i installed, m mandatory, l locked, or -)
//   network FAMILY ADDRESS GATEWAY DNS (@none for an absent text)
//   progress TITLE STEP_MS OUTCOMES STEP... (OUTCOMES one letter per step: o ok, f error,
//            c crash; STEP "title|detail"; then the view waits for Enter)
//   cycle N (opens, draws into and closes the terminal N times; "ok: FDS_BEFORE FDS_AFTER")
//
// With --break-output-on-usr1, SIGUSR1 points standard output at a pipe nobody reads, so the
// dialog's next frame fails the way a lost terminal would.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "runtime.hpp"
#include "support/pty.hpp"
#include "support/tty_result.hpp"
#include "system/setup/ui/dialogs.hpp"
#include "system/setup/ui/input.hpp"
#include "system/setup/ui/packages.hpp"
#include "system/setup/ui/progress.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::ui;

namespace {

int broken_output = -1;

void break_output(int) { dup2(broken_output, 1); }

using zerun_test::tty_dir;
using zerun_test::write_tty_result;

std::optional<std::string> maybe(const std::string& s)
{
    if (s == "@none")
        return std::nullopt;
    return s;
}

runtime::Task<void> step_body(int ms, char outcome, std::size_t index)
{
    co_await runtime::sleep_for_ms(ms);
    if (outcome == 'f')
        throw Error(fmt::format("step {} failed", index));
    if (outcome == 'c')
        throw std::runtime_error("boom");
}

runtime::Task<void> run_progress(std::string title, int ms, std::string outcomes, std::vector<std::string> steps)
{
    ProgressView view;
    view.title = title;
    for (const auto& s : steps) {
        auto bar = s.find('|');
        view.titles.push_back(s.substr(0, bar));
        view.details.push_back(bar == std::string::npos ? "" : s.substr(bar + 1));
        view.statuses.push_back(StepStatus::pending);
    }
    SetupTerminal terminal = init_terminal();
    draw_progress_view(terminal, view);
    std::string failure;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        char outcome = i < outcomes.size() ? outcomes[i] : 'o';
        runtime::JoinHandle<void> handle = runtime::spawn(step_body(ms, outcome, i));
        try {
            co_await run_progress_step(terminal, view, i, handle);
        } catch (const Error& e) {
            failure = e.message();
        }
        if (!failure.empty())
            break;
    }
    render_progress_view(terminal, view, "Details",
                         failure.empty() ? std::vector<std::string>{"All steps done.", "Press Enter to continue."}
                                         : std::vector<std::string>{" - " + failure, "Press Enter to continue."});
    wait_for_enter();
    restore_terminal(std::move(terminal));
    std::string statuses;
    for (StepStatus s : view.statuses)
        statuses += std::to_string(static_cast<int>(s));
    write_tty_result(failure.empty() ? "ok: " + statuses : "error: " + failure + " " + statuses);
}

std::string run(const std::vector<std::string>& a)
{
    const std::string& cmd = a.at(0);
    if (cmd == "message") {
        show_message(a.at(1), a.at(2));
        return "done";
    }
    if (cmd == "select") {
        auto r = select_dialog(a.at(1), std::vector<std::string>(a.begin() + 2, a.end()));
        return r ? std::to_string(*r) : "none";
    }
    if (cmd == "input")
        return input_dialog(a.at(1), a.at(2));
    if (cmd == "confirm")
        return confirm_dialog(a.at(1), a.at(2) == "yes") ? "yes" : "no";
    if (cmd == "packages") {
        std::vector<std::string> items;
        std::vector<bool> d, i, m, l;
        for (std::size_t k = 1; k < a.size(); ++k) {
            auto colon = a[k].find(':');
            std::string flags = a[k].substr(0, colon);
            items.push_back(a[k].substr(colon + 1));
            d.push_back(flags.find('d') != std::string::npos);
            i.push_back(flags.find('i') != std::string::npos);
            m.push_back(flags.find('m') != std::string::npos);
            l.push_back(flags.find('l') != std::string::npos);
        }
        std::string out = "[";
        for (std::size_t idx : select_packages_dialog(items, d, i, m, l))
            out += (out.size() > 1 ? "," : "") + std::to_string(idx);
        return out + "]";
    }
    if (cmd == "network") {
        NetworkSettings s = network_settings_dialog(a.at(1), maybe(a.at(2)), maybe(a.at(3)), maybe(a.at(4)));
        return s.address + "|" + s.gateway + "|" + s.dns;
    }
    if (cmd == "cycle") {
        const int n = std::stoi(a.at(1));
        const int before = zerun_test::open_fd_count();
        for (int k = 0; k < n; ++k) {
            SetupTerminal t = init_terminal();
            ListChoice choice;
            t.draw([&](tools::terminal::Frame& f) { render_confirm(f, "Cycle?", choice); });
            restore_terminal(std::move(t));
        }
        return fmt::format("{} {}", before, zerun_test::open_fd_count());
    }
    throw Error("unknown command " + cmd);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--break-output-on-usr1") {
        int fds[2];
        if (pipe(fds) != 0)
            return 2;
        close(fds[0]);
        broken_output = fds[1];
        std::signal(SIGUSR1, break_output);
        args.erase(args.begin());
    }
    {
        std::ofstream pid(tty_dir() + "/pid");
        pid << getpid();
    }
    try {
        if (!args.empty() && args[0] == "progress") {
            std::vector<std::string> steps(args.begin() + 4, args.end());
            runtime::block_on(run_progress(args.at(1), std::stoi(args.at(2)), args.at(3), steps));
            return 0;
        }
        write_tty_result("ok: " + run(args));
    } catch (const Error& e) {
        write_tty_result(zerun_test::tty_error_result(e));
    }
    return 0;
}
