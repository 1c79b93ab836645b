#pragma once
// The full-screen terminal setup draws in and the dialogs that ask the operator: a message to
// acknowledge, a choice from a list, a yes/no question, and the bare wait for Enter.
//
// Every dialog opens its own terminal (raw mode and the alternate screen), draws its frame at
// least every DIALOG_POLL_INTERVAL and after every event, reads keys until it is answered, closes
// the terminal and returns. Keys count by their code alone (Ctrl+C is the letter c); Esc never
// ends setup by itself, each dialog says what it gives on Esc. Only one terminal is open at a
// time: whoever holds one closes it before showing a dialog.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/terminal/buffer.hpp"
#include "tools/terminal/keys.hpp"
#include "tools/terminal/screen.hpp"

namespace zerun_server::system::setup::ui {

inline constexpr std::chrono::milliseconds DIALOG_POLL_INTERVAL{200};

// One open full-screen terminal: raw mode on and the alternate screen shown while it exists.
// Dropping it without restore_terminal() puts the terminal back too, as well as it can (every
// way out of a dialog or a section leaves a usable terminal); the cursor comes back when the last
// frame hid it.
class SetupTerminal {
public:
    SetupTerminal(SetupTerminal&&) noexcept;
    SetupTerminal& operator=(SetupTerminal&&) noexcept;
    ~SetupTerminal();

    // Draws one frame (only the cells that changed are written).
    void draw(const std::function<void(tools::terminal::Frame&)>& render);
    // Waits up to `timeout` for the next input event.
    std::optional<tools::terminal::InputEvent> next_event(std::chrono::milliseconds timeout);
    bool cursor_hidden() const;
    std::uint64_t bytes_written() const;

    struct State;

private:
    explicit SetupTerminal(std::unique_ptr<State> state);
    friend SetupTerminal init_terminal(tools::terminal::TerminalDevice device);
    friend void restore_terminal(SetupTerminal terminal);
    friend void wait_for_enter();

    std::unique_ptr<State> state_;
};

// Opens the terminal: raw mode on, the alternate screen, the screen over standard output,
// cleared. Failures: "enable raw mode", "enter alternate screen", "create terminal", "clear
// terminal", each with the I/O failure as cause; the steps already done are undone.
SetupTerminal init_terminal();
// The same on given descriptors (tests, benchmarks).
SetupTerminal init_terminal(tools::terminal::TerminalDevice device);

// Closes the terminal: raw mode off ("disable raw mode"), the alternate screen left ("leave
// alternate screen"; not tried when raw mode could not be switched off).
void restore_terminal(SetupTerminal terminal);

// Waits, drawing nothing, for Enter on the open terminal; every other event is dropped.
void wait_for_enter();

// Shows the message word-wrapped under the title until Enter; Esc is ignored.
void show_message(std::string_view title, std::string_view message);

// The chosen index, or nothing on Esc or for an empty list (answered without the terminal).
std::optional<std::size_t> select_dialog(std::string_view title, const std::vector<std::string>& items);

// Yes (true) or No; Esc gives the default.
bool confirm_dialog(std::string_view question, bool default_answer);

// The text padded with spaces or cut to exactly `width` characters; a text cut at width 4 or more
// ends in "...".
std::string pad_to_width(std::string_view text, std::uint16_t width);

// ---- pieces the dialogs are made of (also for the other dialog modules, tests and benchmarks) --

// The highlighted row of a list of `count` rows and the first row shown; Up and Down wrap.
struct ListChoice {
    std::size_t highlight = 0;
    std::size_t offset = 0;
    void up(std::size_t count);
    void down(std::size_t count);
};

// The instruction strip at the bottom of every dialog.
void render_instructions(tools::terminal::Frame& frame, tools::terminal::Rect area, std::string_view text);

void render_message(tools::terminal::Frame& frame, std::string_view title, std::string_view message);
void render_select(tools::terminal::Frame& frame, std::string_view title, const std::vector<std::string>& items,
                   ListChoice& choice);
// Rows "Yes" and "No"; choice.highlight 0 is Yes.
void render_confirm(tools::terminal::Frame& frame, std::string_view question, ListChoice& choice);
// A titled list above an instruction strip of `strip_rows` rows (the layout of the list dialogs).
void render_list_dialog(tools::terminal::Frame& frame, std::string_view title, const std::vector<std::string>& rows,
                        ListChoice& choice, std::uint16_t strip_rows, std::string_view instructions);

// The loop every dialog runs: open the terminal, draw, wait up to DIALOG_POLL_INTERVAL for an
// event, give key events to `on_key` until it answers, close the terminal, return the answer.
template <class Result>
Result run_dialog(const std::function<void(tools::terminal::Frame&)>& render,
                  const std::function<std::optional<Result>(const tools::terminal::KeyEvent&)>& on_key)
{
    SetupTerminal terminal = init_terminal();
    while (true) {
        terminal.draw(render);
        std::optional<tools::terminal::InputEvent> event = terminal.next_event(DIALOG_POLL_INTERVAL);
        if (!event || event->kind != tools::terminal::InputEvent::Kind::key)
            continue;
        std::optional<Result> answer = on_key(event->key);
        if (answer) {
            restore_terminal(std::move(terminal));
            return std::move(*answer);
        }
    }
}

} // namespace zerun_server::system::setup::ui
