/*
 * Opens and closes the full-screen terminal and builds the setup dialogs on it. init_terminal
 * prepares a State on the heap and hands it to a SetupTerminal, which registers its address in
 * open_terminal so that wait_for_enter can read keys without being passed the terminal. Each
 * dialog gives run_dialog one function that draws a frame and one that turns a key into an answer,
 * and both share a ListChoice when there is a list. restore_terminal is the closing path that
 * reports failures; the State destructor is the silent one.
 */
#include "system/setup/ui/dialogs.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "error.hpp"
#include "tools/terminal/prompt.hpp"
#include "tools/terminal/widgets.hpp"

namespace zerun_server::system::setup::ui {

namespace term = tools::terminal;
using term::Frame;
using term::KeyCode;
using term::KeyEvent;
using term::Rect;

// Members are built in the order declared, so device must stay first: the reader is made from its
// input. They also go in reverse order, which keeps the device alive until the reader and the
// screen are gone.
struct SetupTerminal::State {
    term::TerminalDevice device;
    std::optional<term::RawMode> raw;
    // True from the moment the enter sequence is queued until restore_terminal takes over leaving.
    // It tells the destructor whether a leave sequence is still owed.
    bool alternate = false;
    std::optional<term::Screen> screen;
    term::KeyReader reader;

    explicit State(term::TerminalDevice d) : device(std::move(d)), reader(device.input()) {}

    // Puts back whatever is still switched on, ignoring failures: raw mode, then the alternate
    // screen, then the cursor (when the screen goes).
    ~State()
    {
        if (raw)
            raw->restore();
        if (alternate && screen) {
            // An exception leaving a destructor would end the program, so a failed write is
            // swallowed here.
            try {
                screen->finish(term::LEAVE_ALTERNATE_SCREEN);
            } catch (const Error&) {
            }
        }
        screen.reset();
    }
};

namespace {

// The open terminal, for wait_for_enter.
std::atomic<SetupTerminal::State*> open_terminal{nullptr};

// Turns a failed flush into an Error, to which the callers add the name of their step.
void flush_stdout()
{
    if (std::fflush(stdout) != 0)
        throw Error::os(errno);
}

} // namespace

SetupTerminal::SetupTerminal(std::unique_ptr<State> state) : state_(std::move(state))
{
    open_terminal.store(state_.get());
}

// The State stays at the same heap address when its owner moves, so the pointer in open_terminal
// remains right and needs no update.
SetupTerminal::SetupTerminal(SetupTerminal&&) noexcept = default;

SetupTerminal& SetupTerminal::operator=(SetupTerminal&& other) noexcept
{
    if (this != &other) {
        if (state_) {
            State* mine = state_.get();
            // Clears the registration just when it still names this State, so another terminal's
            // entry survives. This comes before the assignment below destroys the old State, or
            // wait_for_enter could find a dangling pointer. The local copy is needed because a
            // failed exchange overwrites its expected value.
            open_terminal.compare_exchange_strong(mine, nullptr);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

SetupTerminal::~SetupTerminal()
{
    // A moved-from terminal owns nothing and has nothing to unregister.
    if (!state_)
        return;
    State* mine = state_.get();
    open_terminal.compare_exchange_strong(mine, nullptr);
}

void SetupTerminal::draw(const std::function<void(Frame&)>& render) { state_->screen->draw(render); }

std::optional<term::InputEvent> SetupTerminal::next_event(std::chrono::milliseconds timeout)
{
    return state_->reader.next(static_cast<int>(timeout.count()));
}

bool SetupTerminal::cursor_hidden() const { return state_->screen->cursor_hidden(); }

std::uint64_t SetupTerminal::bytes_written() const { return state_->screen->bytes_written(); }

SetupTerminal init_terminal()
{
    // Kept outside the try block so that errors from the overload called at the end do not get
    // this step's context as well.
    std::optional<term::TerminalDevice> device;
    try {
        // Whatever was printed before goes out before the terminal changes mode.
        std::fflush(stdout);
        device.emplace(term::TerminalDevice::standard());
    } catch (const Error& e) {
        throw e.context("enable raw mode");
    }
    return init_terminal(std::move(*device));
}

SetupTerminal init_terminal(term::TerminalDevice device)
{
    // Built step by step; a failure part-way drops the state, which undoes the steps done.
    // The sequences for the alternate screen and the clearing go out with the first frame, in one
    // write with it; whether the terminal takes output is checked here, so a lost terminal still
    // fails at this step.
    auto state = std::make_unique<SetupTerminal::State>(std::move(device));
    // From here on a throw destroys the State, which restores raw mode. As alternate is still
    // false, no leave sequence is sent for a screen that was never entered.
    state->raw.emplace(state->device.input(), "enable raw mode");
    try {
        term::check_writable(state->device.output());
        flush_stdout();
    } catch (const Error& e) {
        throw e.context("enter alternate screen");
    }
    try {
        state->screen.emplace(state->device.output());
    } catch (const Error& e) {
        throw e.context("create terminal");
    }
    state->screen->queue(term::ENTER_ALTERNATE_SCREEN);
    state->alternate = true;
    state->screen->clear();
    return SetupTerminal(std::move(state));
}

void restore_terminal(SetupTerminal terminal)
{
    // The terminal was taken by value, so its State is destroyed when this function ends, whether
    // it returns or throws.
    SetupTerminal::State& s = *terminal.state_;
    try {
        s.raw->disable();
    } catch (const Error& e) {
        // Raw mode still on: the alternate screen stays too, as the caller was told.
        s.alternate = false;
        throw e.context("disable raw mode");
    }
    try {
        // Cleared before the attempt, so that the destructor does not send the leave sequence a
        // second time if finish throws.
        s.alternate = false;
        s.screen->finish(term::LEAVE_ALTERNATE_SCREEN);
        flush_stdout();
    } catch (const Error& e) {
        s.alternate = false;
        throw e.context("leave alternate screen");
    }
}

void wait_for_enter()
{
    SetupTerminal::State* s = open_terminal.load();
    if (s == nullptr)
        throw Error("No terminal is open to wait for Enter");
    while (true) {
        // A timeout gives no event and simply starts the next wait, so there is no overall time
        // limit.
        std::optional<term::InputEvent> event = s->reader.next(static_cast<int>(DIALOG_POLL_INTERVAL.count()));
        if (event && event->kind == term::InputEvent::Kind::key && event->key.code == KeyCode::enter)
            return;
    }
}

std::string pad_to_width(std::string_view text, std::uint16_t width)
{
    if (width == 0)
        return {};
    const std::size_t count = term::char_count(text);
    if (count <= width)
        return std::string(text) + std::string(width - count, ' ');
    // Room for the three dots is reserved from width 4 up: at width 8, "abcdefghij" keeps 5
    // characters and becomes "abcde...". At width 3 it becomes "abc".
    const std::size_t keep = width < 4 ? width : width - 3u;
    std::size_t chars = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so just the other bytes are
        // counted. The loop stops at the first byte of the character after the last one kept, and
        // so never cuts a character in half.
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (chars == keep)
                break;
            ++chars;
        }
        ++end;
    }
    std::string out(text.substr(0, end));
    if (width >= 4)
        out += "...";
    return out;
}

void ListChoice::up(std::size_t count)
{
    if (count == 0)
        return;
    // Also pulls in a highlight beyond the end: with 3 rows, 0 goes to 2, 7 goes to 2 and 2 goes
    // to 1.
    highlight = highlight == 0 || highlight >= count ? count - 1 : highlight - 1;
}

void ListChoice::down(std::size_t count)
{
    if (count == 0)
        return;
    // With 3 rows, 2 or anything above goes to 0.
    highlight = highlight + 1 >= count ? 0 : highlight + 1;
}

void render_instructions(Frame& frame, Rect area, std::string_view text)
{
    Rect inner = term::draw_block(frame.buffer, area, "Instructions");
    term::draw_paragraph(frame.buffer, inner, text, term::Wrap::none);
}

void render_list_dialog(Frame& frame, std::string_view title, const std::vector<std::string>& rows,
                        ListChoice& choice, std::uint16_t strip_rows, std::string_view instructions)
{
    term::VerticalSplit parts = term::split_bottom(frame.area(), 1, strip_rows);
    Rect inner = term::draw_block(frame.buffer, parts.top, title);
    // Stays empty when there are no rows, since index 0 would then name a row that does not exist.
    std::optional<std::size_t> highlight;
    if (!rows.empty())
        highlight = choice.highlight;
    term::draw_list(frame.buffer, inner, rows, highlight, choice.offset);
    render_instructions(frame, parts.bottom, instructions);
    // A list shows no text cursor. A caller that wants one, such as render_network_form, must set
    // it after this call.
    frame.cursor.reset();
}

void render_message(Frame& frame, std::string_view title, std::string_view message)
{
    term::VerticalSplit parts = term::split_bottom(frame.area(), 3, 3);
    Rect inner = term::draw_block(frame.buffer, parts.top, title);
    term::draw_paragraph(frame.buffer, inner, message, term::Wrap::trim);
    render_instructions(frame, parts.bottom, "Press Enter to continue");
    frame.cursor.reset();
}

void render_select(Frame& frame, std::string_view title, const std::vector<std::string>& items, ListChoice& choice)
{
    render_list_dialog(frame, title, items, choice, 3, "Use Up and Down to navigate  Enter: select  Esc: cancel");
}

void render_confirm(Frame& frame, std::string_view question, ListChoice& choice)
{
    // The order is relied on by confirm_dialog, which reads row 0 as true.
    static const std::vector<std::string> rows = {"Yes", "No"};
    render_list_dialog(frame, question, rows, choice, 3, "Use Up and Down to choose  Enter: confirm  Esc: cancel");
}

void show_message(std::string_view title, std::string_view message)
{
    run_dialog<bool>([&](Frame& f) { render_message(f, title, message); },
                     [](const KeyEvent& k) -> std::optional<bool> {
                         if (k.code == KeyCode::enter)
                             return true;
                         return std::nullopt;
                     });
}

std::optional<std::size_t> select_dialog(std::string_view title, const std::vector<std::string>& items)
{
    if (items.empty())
        return std::nullopt;
    ListChoice choice;
    using Answer = std::optional<std::size_t>;
    // The answer is itself an optional, so there are two levels: an empty outer one keeps the
    // dialog running, while a filled outer one holding nothing ends it as cancelled.
    return run_dialog<Answer>([&](Frame& f) { render_select(f, title, items, choice); },
                              [&](const KeyEvent& k) -> std::optional<Answer> {
                                  switch (k.code) {
                                  case KeyCode::up:
                                      choice.up(items.size());
                                      break;
                                  case KeyCode::down:
                                      choice.down(items.size());
                                      break;
                                  case KeyCode::enter:
                                      return std::optional<Answer>(std::in_place, choice.highlight);
                                  case KeyCode::escape:
                                      // std::in_place fills the outer optional with an empty inner
                                      // one. A plain std::nullopt would mean "no answer yet" and
                                      // Esc would do nothing.
                                      return std::optional<Answer>(std::in_place, std::nullopt);
                                  default:
                                      break;
                                  }
                                  return std::nullopt;
                              });
}

bool confirm_dialog(std::string_view question, bool default_answer)
{
    ListChoice choice;
    choice.highlight = default_answer ? 0 : 1;
    return run_dialog<bool>([&](Frame& f) { render_confirm(f, question, choice); },
                            [&](const KeyEvent& k) -> std::optional<bool> {
                                switch (k.code) {
                                case KeyCode::up:
                                case KeyCode::down:
                                    // With two rows both keys do the same: 1 - 0 is 1 and 1 - 1 is
                                    // 0.
                                    choice.highlight = 1 - choice.highlight;
                                    break;
                                case KeyCode::enter:
                                    return choice.highlight == 0;
                                case KeyCode::escape:
                                    // Gives the default whichever row is highlighted at that
                                    // moment.
                                    return default_answer;
                                default:
                                    break;
                                }
                                return std::nullopt;
                            });
}

} // namespace zerun_server::system::setup::ui
