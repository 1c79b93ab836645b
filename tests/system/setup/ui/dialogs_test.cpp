// The dialogs' texts, frames and key handling, apart from any terminal; and the progress view
// over a pseudo-terminal.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/ui/dialogs.hpp"
#include "system/setup/ui/input.hpp"
#include "system/setup/ui/packages.hpp"
#include "system/setup/ui/progress.hpp"
#include "tools/terminal/keys.hpp"
#include "support/pty.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::ui;
using tools::terminal::Buffer;
using tools::terminal::Frame;
using tools::terminal::KeyCode;
using tools::terminal::KeyEvent;

namespace {

// For keys that carry no character: the code point is 0 and the control flag is off.
KeyEvent key(KeyCode code) { return KeyEvent{code, 0, false}; }
KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::character, c, false}; }

// Starts without a cursor, so a cursor found after rendering was placed by the render function.
Frame frame(std::uint16_t w, std::uint16_t h) { return Frame{Buffer(w, h), std::nullopt}; }

} // namespace

TEST(PadToWidth, Table)
{
    struct Case {
        std::string text;
        std::uint16_t width;
        std::string expected;
    };
    // Up to width 3 there is no room for dots and the text is simply cut. From 4 on, a text that
    // is too long keeps width minus 3 characters: "abcdef" at 4 gives one letter and three dots.
    // Counting is by character, so two wide characters at width 3 get one space although a
    // terminal shows them in four columns.
    const std::vector<Case> cases = {
        {"abc", 0, ""},
        {"abc", 5, "abc  "},
        {"abc", 3, "abc"},
        {"abcdef", 3, "abc"},
        {"abcdef", 4, "a..."},
        {"abcdefghij", 6, "abc..."},
        {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", 2, "\xc3\xa4\xc3\xb6"},           // characters, not bytes
        {"\xc3\xa4\xc3\xb6", 4, "\xc3\xa4\xc3\xb6  "},
        {"\xe4\xb8\xad\xe6\x96\x87", 3, "\xe4\xb8\xad\xe6\x96\x87 "},           // wide ones count one each
        {"", 2, "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.width));
        EXPECT_EQ(pad_to_width(c.text, c.width), c.expected);
    }
}

TEST(FormatPackageLine, Table)
{
    struct Case {
        std::string item;
        bool selected, installed, mandatory;
        std::string expected;
    };
    // The item is split at the first " - " only, so "x - y - z" keeps "y - z" as its description,
    // and an item without a separator has an empty one. Names fill 24 characters: curl gets 20
    // spaces, and the name of 25 is cut to 21 and three dots. The marks for mandatory (!) and
    // installed (i) have fixed places, a space standing in when absent, so the columns stay
    // aligned.
    const std::vector<Case> cases = {
        {"curl - HTTP client", true, true, true, "[x]!i curl" + std::string(20, ' ') + "  HTTP client"},
        {"curl - HTTP client", false, false, false, "[ ]   curl" + std::string(20, ' ') + "  HTTP client"},
        {"curl - HTTP client", false, true, false, "[ ] i curl" + std::string(20, ' ') + "  HTTP client"},
        {"lonely", true, false, false, "[x]   lonely" + std::string(18, ' ') + "  "},
        {"a-name-of-twenty-five-chs - d", false, false, true, "[ ]!  a-name-of-twenty-five...  d"},
        {"x - y - z", false, false, false, "[ ]   x" + std::string(23, ' ') + "  y - z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(format_package_line(c.item, c.selected, c.installed, c.mandatory), c.expected);
    }
}

TEST(TextField, Editing)
{
    struct Case {
        std::string name;
        std::string initial;
        std::vector<KeyEvent> keys;
        std::string text;
        std::size_t cursor;
    };
    // The cursor counts characters, not bytes: in the multi-byte case it goes from 2 to 1 while
    // three bytes are removed. The control flag is ignored for characters, so a dialog that wants
    // to react to Ctrl+C has to do so before it hands the key to the field.
    const std::vector<Case> cases = {
        {"cursor starts at the end", "abc", {}, "abc", 3},
        {"insert in the middle", "ac", {key(KeyCode::left), ch(U'b')}, "abc", 2},
        {"backspace at 0 does nothing", "ab", {key(KeyCode::left), key(KeyCode::left), key(KeyCode::backspace)}, "ab", 0},
        {"delete at the end does nothing", "ab", {key(KeyCode::delete_key)}, "ab", 2},
        {"delete keeps the cursor", "abc", {key(KeyCode::left), key(KeyCode::left), key(KeyCode::delete_key)}, "ac", 1},
        {"left at 0 and right at the end", "a", {key(KeyCode::right), key(KeyCode::left), key(KeyCode::left)}, "a", 0},
        {"backspace over a multi-byte character", "a\xe2\x82\xac", {key(KeyCode::backspace)}, "a", 1},
        {"ctrl+c inserts c", "", {KeyEvent{KeyCode::character, U'c', true}}, "c", 1},
        {"up, down and tab are not edits", "x", {key(KeyCode::up), key(KeyCode::tab)}, "x", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextField f = TextField::from(c.initial);
        for (const auto& k : c.keys)
            f.edit(k);
        EXPECT_EQ(f.value(), c.text);
        EXPECT_EQ(f.cursor, c.cursor);
    }
    // A cursor past the end (never made by the keys) counts as the end.
    TextField f = TextField::from("ab");
    // Treated as position 2, the end of "ab": the b goes and the cursor is set to 1, not to 8.
    f.cursor = 9;
    f.delete_before_cursor();
    EXPECT_EQ(f.value(), "a");
    EXPECT_EQ(f.cursor, 1u);
    // Now the end of "a" is 1, so z is appended and the cursor becomes 2.
    f.cursor = 9;
    f.insert_at_cursor(U'z');
    EXPECT_EQ(f.value(), "az");
    EXPECT_EQ(f.cursor, 2u);
}

TEST(NetworkForm, FocusAndOutcomes)
{
    const NetworkSettings initial{"10.0.0.2/24", "", "1.1.1.1"};
    NetworkForm form("IPv4", initial);
    EXPECT_EQ(form.label(2), "IPv4 DNS servers comma-separated");
    // An empty result means that the form goes on; only Enter and Escape below return settings.
    EXPECT_FALSE(form.on_key(key(KeyCode::up), initial)); // first -> last
    EXPECT_EQ(form.focus, 2u);
    EXPECT_FALSE(form.on_key(key(KeyCode::tab), initial)); // last -> first
    EXPECT_EQ(form.focus, 0u);
    // Moves the focus from the address to the empty gateway field, which is where the 9 is typed.
    form.on_key(key(KeyCode::down), initial);
    form.on_key(ch(U'9'), initial);
    // Escape returns the settings passed in and leaves the form's own fields alone, so the Enter
    // that follows still finds the typed 9.
    EXPECT_EQ(form.on_key(key(KeyCode::escape), initial), initial);
    EXPECT_EQ(form.on_key(key(KeyCode::enter), initial), (NetworkSettings{"10.0.0.2/24", "9", "1.1.1.1"}));

    Frame f = frame(60, 8);
    form.focus = 1;
    render_network_form(f, form);
    // Fields start below the border, so field n is drawn in row n + 1 and the focused gateway is
    // in row 2.
    EXPECT_EQ(f.buffer.row(0), "┌Network settings──────────────────────────────────────────┐");
    EXPECT_EQ(f.buffer.row(2), "│IPv4 gateway: 9                                           │");
    // Only the row in focus is reversed, which is why the address row above it is checked as well.
    EXPECT_TRUE(f.buffer.at(5, 2).reverse);
    EXPECT_FALSE(f.buffer.at(5, 1).reverse);
    // The key hints are longer than the 58 columns inside the border and are cut there, not
    // wrapped.
    EXPECT_EQ(f.buffer.row(6), "│Type to edit  Backspace: delete  Left and Right: move  Up │");
    ASSERT_TRUE(f.cursor);
    // One column of border, 12 for "IPv4 gateway", 2 for the colon and space, and 1 for the typed
    // 9 put the cursor at column 16.
    EXPECT_EQ(f.cursor->x, 1 + 12 + 2 + 1);
    EXPECT_EQ(f.cursor->y, 2);
}

TEST(Checklist, Keys)
{
    // The second list is the selection and the fifth the locks: row 0 is selected and locked, row
    // 1 is free and unselected, row 2 is free and selected.
    Checklist list{{"a - 1", "b - 2", "c - 3"}, {true, false, true}, {false, true, false}, {true, false, false},
                   {true, false, false}, {}};
    EXPECT_FALSE(list.on_key(ch(U' '))); // locked and selected: stays
    EXPECT_TRUE(list.selected[0]);
    list.on_key(key(KeyCode::up)); // wraps to the last
    EXPECT_EQ(list.choice.highlight, 2u);
    list.on_key(ch(U' '));
    EXPECT_FALSE(list.selected[2]);
    // After the space above only row 0 is selected, so this key has rows 1 and 2 to add. Whether
    // it selects or clears depends on the unlocked rows alone.
    list.on_key(ch(U'A')); // one unlocked row unselected: select all unlocked
    EXPECT_EQ(list.selected_indices(), (std::vector<std::size_t>{0, 1, 2}));
    list.on_key(ch(U'a')); // all selected: unselect the unlocked ones
    EXPECT_EQ(list.selected_indices(), (std::vector<std::size_t>{0}));
    // Neither key has a meaning here, and the selection must come through unchanged.
    list.on_key(ch(U'x'));
    list.on_key(key(KeyCode::tab));
    EXPECT_EQ(list.on_key(key(KeyCode::enter)), (std::vector<std::size_t>{0}));
    // Escape returns an empty selection, which is not the same as the empty optional of a key that
    // keeps the dialog open. Even the locked row is missing from it, so the caller has to add
    // mandatory packages again, as selection_with_mandatory does.
    EXPECT_EQ(list.on_key(key(KeyCode::escape)), std::vector<std::size_t>{});
    // An unselected locked row can be selected.
    Checklist locked{{"a"}, {false}, {false}, {false}, {true}, {}};
    // The lock only prevents clearing a row, not selecting it.
    locked.on_key(ch(U' '));
    EXPECT_EQ(locked.selected_indices(), std::vector<std::size_t>{0});
}

TEST(Checklist, LengthsAreCheckedBeforeTheTerminal)
{
    const std::vector<std::string> items = {"a", "b"};
    const std::vector<bool> two = {false, false}, one = {false};
    struct Case {
        std::vector<bool> d, i, m, l;
        std::string message;
    };
    // Each case corrects one more list than the one before, so the messages also fix the order of
    // the checks: defaults, installed, mandatory, locked.
    const std::vector<Case> cases = {
        {one, one, one, one, "items/defaults length mismatch"},
        {two, one, one, one, "items/installed length mismatch"},
        {two, two, one, one, "items/mandatory length mismatch"},
        {two, two, two, one, "items/locked length mismatch"},
    };
    for (const auto& c : cases) {
        try {
            (void)select_packages_dialog(items, c.d, c.i, c.m, c.l);
            // Reached only if the call returns. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // No items: the empty selection, whatever the other lists hold.
    EXPECT_TRUE(select_packages_dialog({}, one, two, {}, one).empty());
    // Nothing to choose from gives an empty optional, not an index that would point at no entry.
    EXPECT_FALSE(select_dialog("T", {}));
}

TEST(DialogFrames, MessageWrapsAndStripIsCut)
{
    Frame f = frame(24, 9);
    render_message(f, "Hello", "first line that wraps around\n  indented second");
    // The instruction strip takes the bottom three rows and leaves six for the message. The
    // message wraps between words at 22 columns and keeps the indentation of its second line,
    // while the strip is cut in the middle of a word.
    EXPECT_EQ(f.buffer.rows(), (std::vector<std::string>{
                                   "┌Hello─────────────────┐",
                                   "│first line that wraps │",
                                   "│around                │",
                                   "│  indented second     │",
                                   "│                      │",
                                   "└──────────────────────┘",
                                   "┌Instructions──────────┐",
                                   "│Press Enter to continu│",
                                   "└──────────────────────┘",
                               }));
    EXPECT_FALSE(f.cursor);
}

TEST(DialogFrames, InputBoxesAndCursor)
{
    Frame f = frame(20, 9);
    TextField field = TextField::from("a very long text that overflows");
    render_input(f, "Title\nsecond line", field);
    // Each of the three boxes has a single inner row, so the second line of the title is not shown
    // and the text is cut at 18 columns. The field keeps its full value; only the drawing is
    // shortened.
    EXPECT_EQ(f.buffer.rows(), (std::vector<std::string>{
                                   "┌──────────────────┐",
                                   "│Title             │",
                                   "└──────────────────┘",
                                   "┌──────────────────┐",
                                   "│a very long text t│",
                                   "└──────────────────┘",
                                   "┌Instructions──────┐",
                                   "│Type to edit  Back│",
                                   "└──────────────────┘",
                               }));
    // The cursor may stand outside the box for a long text.
    ASSERT_TRUE(f.cursor);
    // The text has 31 characters and the cursor is after the last one, so with the border it is at
    // column 32 of a frame 20 wide. The position is not clamped, and whoever draws the frame must
    // cope with that.
    EXPECT_EQ(f.cursor->x, 1 + 31);
    EXPECT_EQ(f.cursor->y, 4);
}

TEST(DialogFrames, SelectHighlightsTheWholeRow)
{
    Frame f = frame(16, 7);
    ListChoice choice;
    // The argument is the number of entries, needed for wrapping; one step from the top highlights
    // entry 1, "static".
    choice.down(2);
    render_select(f, "Mode", {"dhcp", "static"}, choice);
    EXPECT_EQ(f.buffer.row(2), "│static        │");
    // Columns 1 to 14 are all reversed, the blanks after the word included, but not the border on
    // either side.
    for (std::uint16_t x = 1; x < 15; ++x)
        EXPECT_TRUE(f.buffer.at(x, 2).reverse) << x;
    EXPECT_FALSE(f.buffer.at(1, 1).reverse);
}

TEST(ProgressLines, MarkersDetailsAndWidths)
{
    // The three lists have different lengths on purpose: six titles, five statuses, four details.
    // The titles decide the number of lines; a missing status is shown as pending and a missing
    // detail as empty text.
    const std::vector<std::string> titles = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"};
    const std::vector<std::string> details = {"a", "b", "c", "d"};
    // The last value is outside the named states and is drawn as [ERR], so an unexpected status
    // shows up as a failure and not as progress.
    const std::vector<StepStatus> statuses = {StepStatus::pending, StepStatus::starting, StepStatus::running,
                                              StepStatus::done, static_cast<StepStatus>(9)};
    // Starting and running both show the spinner text passed in. At width 5, "Alpha" fits exactly
    // and "Epsilon" becomes "Ep...".
    EXPECT_EQ(progress_lines(titles, details, statuses, "|", 5),
              (std::vector<std::string>{"[...] Alpha  a", "[|] Beta   b", "[|] Gamma  c", "[OK] Delta  d",
                                        "[ERR] Ep...  ", "[...] Zeta   "}));
    // With enough room the column is as wide as the longest title, the 7 characters of "Epsilon".
    // It shrinks with the terminal and stops at 0, so the unsigned width cannot wrap round to a
    // huge number.
    EXPECT_EQ(title_column_width(titles, 40), 7);
    EXPECT_EQ(title_column_width(titles, 10), 3);
    EXPECT_EQ(title_column_width(titles, 6), 0);
}

TEST(ProgressFrame, PanelHeightCountsWrappedRows)
{
    ProgressView view{"Section", {"One", "Two"}, {"first"}, {StepStatus::done}, 0};
    Frame f = frame(24, 8);
    // The last line (in the failure screen the instruction to press Enter) stays visible below a
    // line that wraps; the step list gives up rows for it.
    render_progress_frame(f, view, "Details", {"a line that is too long to fit", "second"});
    // Two lines become three rows after wrapping, and with the border the panel needs five of the
    // eight. The three left hold one step, so "Two" is not drawn. Counting lines instead of rows
    // would have cut off "second".
    EXPECT_EQ(f.buffer.rows(), (std::vector<std::string>{
                                   "┌Section───────────────┐",
                                   "│[OK] One  first       │",
                                   "└──────────────────────┘",
                                   "┌Details───────────────┐",
                                   "│a line that is too    │",
                                   "│long to fit           │",
                                   "│second                │",
                                   "└──────────────────────┘",
                               }));
    Frame g = frame(40, 6);
    // Without any detail lines the panel shows the hint about Ctrl+C instead of staying empty.
    render_progress_frame(g, view, "Whatever", {});
    EXPECT_EQ(g.buffer.row(4), "│Working... Press Ctrl+C to abort      │");
}

namespace {

// A terminal whose output is read away as it comes.
struct PtyTerminal : zerun_test::Pty {
    std::thread drain;
    std::atomic<bool> stop{false};
    PtyTerminal() : Pty(50, 10)
    {
        // Started in the constructor body, after stop has been initialised, since the thread reads
        // it at once. Reading is needed because a pseudo-terminal buffers only a limited amount:
        // once that is full, a write to the slave blocks and the test would hang.
        drain = std::thread([this] {
            char buf[4096];
            pollfd p{master, POLLIN, 0};
            while (!stop) {
                // The 20 ms limit lets the loop look at stop again even when no output comes;
                // waiting without a limit could keep the destructor's join from returning.
                if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof buf) <= 0)
                    break;
            }
        });
    }
    ~PtyTerminal()
    {
        // The flag has to be set before the join. Both happen before the base class is destroyed,
        // so the thread no longer uses master when Pty goes away.
        stop = true;
        drain.join();
    }
};

runtime::Task<void> nothing() { co_return; }
// The delay keeps the step running through several checks before it fails, so that the spinner has
// time to move.
runtime::Task<void> sleep_then_fail(long long ms)
{
    co_await runtime::sleep_for_ms(ms);
    throw Error("apt failed");
}

} // namespace

TEST(RunProgressStep, StatusesSpinnerAndOutcomes)
{
    PtyTerminal pty;
    // Input and output are both the slave side, so the terminal setup works on a real terminal
    // device wherever the tests run.
    SetupTerminal terminal = init_terminal(tools::terminal::TerminalDevice(pty.slave, pty.slave));
    // Three titles but only two statuses: index 2 names an existing step and must still be
    // refused, because the bounds check goes by the statuses.
    ProgressView view{"S", {"a", "b", "c"}, {}, {StepStatus::pending, StepStatus::pending}, 3};

    // An index equal to the number of statuses is out of bounds, before anything is drawn.
    try {
        runtime::block_on(run_progress_step(terminal, view, 2, runtime::spawn(nothing())));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Task index 2 is out of bounds");
    }

    // A step that is over before the first check: drawn running, then done; the spinner stays.
    runtime::JoinHandle<void> done = runtime::spawn(nothing());
    // Without this wait the step could still be running at the first check, the spinner might
    // advance, and the comparison with 3 below would fail now and then.
    while (!done.is_finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runtime::block_on(run_progress_step(terminal, view, 0, done));
    EXPECT_EQ(view.statuses[0], StepStatus::done);
    EXPECT_EQ(view.spinner, 3u);

    // A failing step: its error unchanged, the row failed, the spinner moved on modulo 4.
    try {
        runtime::block_on(run_progress_step(terminal, view, 1, runtime::spawn(sleep_then_fail(400))));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "apt failed");
    }
    // The error is passed on, but the row has to be marked first, or the failure screen would show
    // the step as still running.
    EXPECT_EQ(view.statuses[1], StepStatus::failed);
    // The spinner enters this step at 3, so its first move must wrap to 0; an index of 4 would be
    // past the last spinner sign. Only the range is checked, as the number of moves depends on
    // timing.
    EXPECT_LT(view.spinner, 4u);
    // Done while the pseudo-terminal is still open: pty is declared before terminal and so is
    // destroyed after it.
    restore_terminal(std::move(terminal));
}

TEST(RequireProgressView, NeedsAnOpenTerminal)
{
    // An empty slot stands for a terminal that has not been opened. The call must report this as
    // an Error with a readable text, since using the empty optional would be undefined behaviour.
    std::optional<SetupTerminal> slot;
    try {
        (void)require_progress_view(slot);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Progress view must be active for configuration tasks");
    }
}
