// The terminal layer: key decoding and reading, the cell buffer and its differences, wrapping,
// list scrolling, and the screen over a pseudo-terminal.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "tools/terminal/buffer.hpp"
#include "tools/terminal/keys.hpp"
#include "tools/terminal/prompt.hpp"
#include "tools/terminal/screen.hpp"
#include "tools/terminal/widgets.hpp"
#include "support/pty.hpp"

using namespace zerun_server;
using namespace zerun_server::tools::terminal;

namespace {

using zerun_test::open_fd_count;
using zerun_test::Pty;

// Turns an event into a short text so that the tables can state expectations as strings. The kind
// is checked first, and the key is read only for the remaining kind. Control is reported for
// characters alone, so Control+Left reads as plain "left".
std::string describe(const InputEvent& e)
{
    if (e.kind == InputEvent::Kind::other)
        return "other";
    if (e.kind == InputEvent::Kind::ignored)
        return "ignored";
    switch (e.key.code) {
    case KeyCode::character: {
        std::string s = "char:";
        char32_t c = e.key.ch;
        // ASCII is shown as itself, anything above as its code point in decimal: the euro sign,
        // 0x20AC, becomes "U+8364".
        if (c < 0x80)
            s += static_cast<char>(c);
        else
            s += "U+" + std::to_string(static_cast<unsigned>(c));
        return s + (e.key.control ? "+ctrl" : "");
    }
    case KeyCode::enter: return "enter";
    case KeyCode::escape: return "esc";
    case KeyCode::up: return "up";
    case KeyCode::down: return "down";
    case KeyCode::left: return "left";
    case KeyCode::right: return "right";
    case KeyCode::backspace: return "backspace";
    case KeyCode::delete_key: return "delete";
    case KeyCode::tab: return "tab";
    case KeyCode::back_tab: return "backtab";
    case KeyCode::home: return "home";
    case KeyCode::end: return "end";
    case KeyCode::page_up: return "pgup";
    case KeyCode::page_down: return "pgdn";
    case KeyCode::insert: return "insert";
    case KeyCode::function: return "function";
    }
    return "?";
}

} // namespace

TEST(KeyDecoding, Table)
{
    struct Case {
        std::string input;
        // True when more bytes may follow, in which case an incomplete sequence is held back with
        // used 0 instead of being decided.
        bool more;
        std::string event;
        std::size_t used;
    };
    // A few literals are split, as in "\xe2" "a", because a hex escape swallows every hex digit
    // after it. The NUL case passes a length since a string built from the bare literal would be
    // empty.
    const std::vector<Case> cases = {
        // control bytes are letters, with a few keys of their own
        {"\x03", false, "char:c+ctrl", 1},
        {"\x01", false, "char:a+ctrl", 1},
        {"\n", false, "char:j+ctrl", 1},
        {"\r", false, "enter", 1},
        {"\t", false, "tab", 1},
        {"\x7f", false, "backspace", 1},
        {"\x08", false, "backspace", 1},
        {std::string("\0", 1), false, "char: +ctrl", 1},
        {"\x1c", false, "char:4+ctrl", 1},
        // Esc alone only when nothing may follow
        {"\x1b", false, "esc", 1},
        {"\x1b", true, "ignored", 0},
        {"\x1b\x1b[A", true, "esc", 1},
        {"\x1b" "a", true, "char:a", 2},
        {"\x1b[", false, "char:[", 2},
        {"\x1bO", false, "char:O", 2},
        // sequences
        {"\x1b[A", true, "up", 3},
        {"\x1b[B", true, "down", 3},
        {"\x1b[C", true, "right", 3},
        {"\x1b[D", true, "left", 3},
        {"\x1bOA", true, "up", 3},
        {"\x1b[1;5D", true, "left", 6},
        {"\x1b[3~", true, "delete", 4},
        {"\x1b[3;2~", true, "delete", 6},
        {"\x1b[H", true, "home", 3},
        {"\x1b[4~", true, "end", 4},
        {"\x1b[5~", true, "pgup", 4},
        {"\x1b[6~", true, "pgdn", 4},
        {"\x1b[Z", true, "backtab", 3},
        {"\x1b[15~", true, "function", 5},
        {"\x1bOP", true, "function", 3},
        {"\x1b[1;5", true, "ignored", 0},
        {"\x1b[I", true, "other", 3},
        {"\x1b[200~", true, "other", 6},
        {"\x1b[M !!", true, "other", 6},
        {"\x1b[<0;3;4M", true, "other", 9},
        // UTF-8 input is one character; a split one is waited for
        {"\xc3\xa4x", true, "char:U+228", 2},
        {"\xe2\x82\xac", true, "char:U+8364", 3},
        {"\xf0\x9f\x98\x80", true, "char:U+128512", 4},
        {"\xe2\x82", true, "ignored", 0},
        {"\xe2", true, "ignored", 0},
        {"\xe2\x82", false, "ignored", 2},
        {"\xe2" "a", true, "ignored", 1},
        {"\xff", true, "ignored", 1},
        {"\xc2\x85", true, "ignored", 2}, // a C1 control character is no text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        Decoded d = decode_input(c.input, c.more);
        EXPECT_EQ(d.used, c.used);
        // With used 0 nothing has been decoded yet, so the event is not compared; the "ignored" in
        // those rows is only a filler.
        if (d.used != 0) {
            EXPECT_EQ(describe(d.event), c.event);
        }
    }
}

TEST(KeyReader, ThroughAPseudoTerminal)
{
    Pty pty(40, 10);
    // Raw mode must be on before anything is sent. In line mode the terminal would hold the bytes
    // back until a line end, and the reader would see no single keys.
    RawMode raw(pty.slave);
    KeyReader reader(pty.slave);
    // Nothing typed: the wait ends empty.
    EXPECT_FALSE(reader.next(30));
    // A lone Esc is Esc once the short wait for more has passed.
    ASSERT_TRUE(pty.send("\x1b"));
    // The 500 ms are an upper limit for the whole call; the much shorter wait that decides a lone
    // Esc is the reader's own.
    auto e = reader.next(500);
    ASSERT_TRUE(e);
    EXPECT_EQ(describe(*e), "esc");
    // A sequence whose rest comes a moment later is still one key.
    ASSERT_TRUE(pty.send("\x1b["));
    // The rest is sent from another thread because next() is already blocking here by the time it
    // arrives. The 10 ms delay has to stay below the reader's wait for more bytes, or "[" would
    // come out as a key.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(pty.send("B"));
    });
    e = reader.next(500);
    // Joined before the assertion, since a failing ASSERT_TRUE returns from the test and
    // destroying a joinable thread ends the program.
    late.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(describe(*e), "down");
    // A character split across writes, its rest long after: one character.
    ASSERT_TRUE(pty.send("\xe2\x82"));
    // Two of three bytes make no event, yet the reader must keep them past this timeout so that
    // the ac sent next completes the character.
    EXPECT_FALSE(reader.next(100));
    ASSERT_TRUE(pty.send("\xac" "b"));
    e = reader.next(500);
    ASSERT_TRUE(e);
    EXPECT_EQ(describe(*e), "char:U+8364");
    // Bytes read past one event wait for the next call.
    e = reader.next(0);
    // The b came in the same write as ac and was left over from the call before, so even a wait of
    // 0 ms finds it.
    ASSERT_TRUE(e);
    EXPECT_EQ(describe(*e), "char:b");
}

TEST(Buffer, TextWidthsAndControlCharacters)
{
    Buffer b(8, 1);
    // The result counts columns, not bytes or characters: 1 + 2 + 1 = 4 for five bytes of text.
    EXPECT_EQ(b.put_text(0, 0, "a\xe4\xb8\xad" "b", 8), 4); // 中 takes two columns
    // row() gives a wide character once and adds nothing for its second column, so four used
    // columns are followed by four blanks.
    EXPECT_EQ(b.row(0), "a\xe4\xb8\xad" "b    ");
    // A wide character that does not fit before the limit is left out.
    b.reset();
    // After abc the next free column is 3. The wide character would need columns 3 and 4, but the
    // limit ends at 4, so the result stays 3 and column 3 stays blank.
    EXPECT_EQ(b.put_text(0, 0, "abc\xe4\xb8\xad", 4), 3);
    EXPECT_EQ(b.row(0), "abc     ");
    // Control characters never reach the terminal as such; combining marks take no cell.
    b.reset();
    b.put_text(0, 0, "x\x1b[2Jy", 8);
    // The escape byte turns into U+FFFD, which takes one cell, and the rest of the sequence is
    // plain text: six cells used, two blank.
    EXPECT_EQ(b.row(0), "x\xef\xbf\xbd[2Jy  ");
    b.reset();
    b.put_text(0, 0, "e\xcc\x81z", 8);
    EXPECT_EQ(b.row(0), "ez      ");
    // Overwriting half of a wide character blanks its other half.
    b.reset();
    b.put_text(0, 0, "\xe4\xb8\xad", 8);
    // The wide character covers columns 0 and 1. Writing q on column 1 leaves a half in column 0
    // that cannot be shown alone, so it becomes a blank.
    b.put_char(1, 0, U'q');
    EXPECT_EQ(b.row(0), " q      ");
}

TEST(Buffer, OverwritingEitherHalfOfAWideCharacterBlanksTheOther)
{
    struct Case {
        const char* name;
        std::uint16_t wide_at; // where 中 is put first (9: nowhere)
        std::uint16_t x;       // then this character is put here
        char32_t ch;
        const char* row;
    };
    // For example, with 中 on columns 1 and 2, putting 文 at 0 covers columns 0 and 1. Column 2 then
    // holds an orphaned right half, which has to turn blank, or the row would no longer add up to
    // eight columns.
    const Case cases[] = {
        {"narrow over the right half", 0, 1, U'q', " q      "},
        {"narrow over the left half", 0, 0, U'q', "q       "},
        {"wide whose right column covers a left half", 1, 0, U'文', "文      "},
        {"wide whose left column covers a right half", 0, 1, U'文', " 文     "},
        {"wide over the same wide", 0, 0, U'文', "文      "},
        {"narrow beside, touching nothing", 0, 2, U'q', "中q     "},
        {"no wide character at all", 9, 3, U'x', "   x    "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(8, 1);
        // The value 9 lies outside the eight columns and means that no wide character is placed.
        if (c.wide_at < 8)
            b.put_text(c.wide_at, 0, "中", 8);
        b.put_char(c.x, 0, c.ch);
        EXPECT_EQ(b.row(0), c.row);
    }
}

TEST(Buffer, DifferenceWritesOnlyWhatChanged)
{
    Buffer before(80, 24);
    Frame after{Buffer(80, 24), std::nullopt};
    draw_block(before, before.area(), "Title");
    draw_block(after.buffer, after.area(), "Title");
    std::string out;
    // Both frames hold the same block, so no cell is written. The cursor sequence still comes, and
    // it hides the cursor because the frame carries no position.
    append_difference(out, before, after);
    EXPECT_EQ(out, "\x1b[?25l"); // an idle frame: the cursor sequence alone

    after.buffer.put_char(10, 5, U'x');
    out.clear();
    append_difference(out, before, after);
    // Buffer positions count from 0 and x comes first; terminal sequences count from 1 and the row
    // comes first. So x 10, y 5 becomes 6;11.
    EXPECT_EQ(out, "\x1b[6;11Hx\x1b[?25l");
    EXPECT_LT(out.size(), 64u);

    // A reversed run is written once, switched off at its end; the cursor placed and shown.
    after.buffer.set_reverse(Rect{2, 3, 3, 1}, true);
    after.cursor = Position{4, 7};
    out.clear();
    append_difference(out, before, after);
    // Reverse is switched off only when the next normal cell is written, after the move to it. The
    // cursor at x 4, y 7 ends up as 8;5.
    EXPECT_EQ(out, "\x1b[4;3H\x1b[7m   \x1b[6;11H\x1b[27mx\x1b[8;5H\x1b[?25h");
}

TEST(Buffer, DifferenceOfFramesOfAnotherSizeIsWhole)
{
    // The first cell is blank in both frames, but it is expected in the output all the same:
    // buffers of different sizes cannot be compared cell by cell.
    Buffer before(3, 1);
    Frame after{Buffer(2, 1), std::nullopt};
    after.buffer.put_text(0, 0, " b", 2);
    std::string out;
    append_difference(out, before, after);
    EXPECT_EQ(out, "\x1b[1;1H b\x1b[?25l");
}

TEST(Widgets, WrapLine)
{
    struct Case {
        std::string line;
        std::uint16_t width;
        // Drops blanks at the start of rows that come from a break, and runs of blanks at a break.
        // Without it, the four blanks in "a    b" at width 3 are shared out as "a  " and "  b".
        bool trim;
        std::vector<std::string> rows;
    };
    // At width 7 the blank after "two" does not fit and vanishes, while at width 8 it fits and
    // stays. Words longer than a row are cut into pieces. Width is counted in columns, so a width
    // of 4 holds two wide characters. An empty line still takes one row, whereas width 0 gives
    // none.
    const std::vector<Case> cases = {
        {"one two three", 7, true, {"one two", "three"}},
        {"one two three", 8, true, {"one two ", "three"}},
        {"  indented text here", 10, true, {"  indented", "text here"}},
        {"a    b", 3, true, {"a", "b"}},
        {"a    b", 3, false, {"a  ", "  b"}},
        {"  keep  spaces", 6, false, {"  keep", "  ", "spaces"}},
        {"abcdefghij", 4, true, {"abcd", "efgh", "ij"}},
        {"xy abcdefghij", 4, true, {"xy ", "abcd", "efgh", "ij"}},
        {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 4, true, {"\xe4\xb8\xad\xe4\xb8\xad", "\xe4\xb8\xad"}},
        {"", 5, true, {""}},
        {"text", 0, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " / " + std::to_string(c.width));
        EXPECT_EQ(wrap_line(c.line, c.width, c.trim), c.rows);
    }
}

TEST(Widgets, ScrollOffsetMovesAsLittleAsPossible)
{
    struct Case {
        // Height of each list item in screen rows.
        std::vector<std::size_t> rows;
        // The highlight and offset are item indexes, while height is in rows.
        std::size_t highlight, offset, height, expected;
    };
    // With items of two rows, highlight 2 and height 3, items 1 and 2 together would need four
    // rows, so the view has to start at item 2. With one-row items and highlight 3, starting at 1
    // shows items 1 to 3, which is the smallest move that works.
    const std::vector<Case> cases = {
        {{1, 1, 1, 1, 1}, 0, 0, 3, 0},
        {{1, 1, 1, 1, 1}, 2, 0, 3, 0},
        {{1, 1, 1, 1, 1}, 3, 0, 3, 1}, // Down past the bottom: one row
        {{1, 1, 1, 1, 1}, 2, 1, 3, 1}, // one Up again: the view stays
        {{1, 1, 1, 1, 1}, 0, 2, 3, 0}, // wrapped to the first
        {{1, 1, 1, 1, 1}, 4, 0, 3, 2}, // wrapped to the last
        {{2, 2, 2}, 2, 0, 3, 2},       // two-row items
        {{5}, 0, 0, 3, 0},             // taller than the list: its top shows
        {{}, 0, 0, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rows) + " h" + std::to_string(c.highlight));
        EXPECT_EQ(scroll_offset(c.rows, c.highlight, c.offset, c.height), c.expected);
    }
}

TEST(Widgets, BlocksParagraphsAndLists)
{
    Buffer b(12, 6);
    Rect inner = draw_block(b, b.area(), "A long title here");
    // The border takes one cell on each side: 12 by 6 leaves 10 by 4, starting at 1,1. The title
    // has the same ten columns and is cut to them.
    EXPECT_EQ(inner, (Rect{1, 1, 10, 4}));
    // Passed by reference, so a list can keep its scroll position from one draw to the next. Here
    // the items up to the highlighted one need 1 + 2 + 1 = 4 rows, exactly the inner height, and
    // the offset stays 0.
    std::size_t offset = 0;
    draw_list(b, inner, {"first", "two\nlines", "third", "fourth"}, 2, offset);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(b.rows(), (std::vector<std::string>{
                            "┌A long tit┐",
                            "│first     │",
                            "│two       │",
                            "│lines     │",
                            "│third     │",
                            "└──────────┘",
                        }));
    // The highlight spans the full inner width, not just the five letters of "third". That item
    // sits on y 4 because the two-line item before it takes y 2 and 3.
    for (std::uint16_t x = 1; x < 11; ++x) {
        EXPECT_TRUE(b.at(x, 4).reverse);
        EXPECT_FALSE(b.at(x, 3).reverse);
    }
    EXPECT_FALSE(b.at(0, 4).reverse);

    Buffer p(10, 3);
    // Without wrapping, a line is cut at the tenth column and its rest is dropped; a newline in
    // the text still begins a new row.
    draw_paragraph(p, p.area(), "cut here at the edge\nsecond", Wrap::none);
    EXPECT_EQ(p.rows(), (std::vector<std::string>{"cut here a", "second    ", "          "}));

    // The bottom part gets its 5 rows as long as the top keeps at least 3: 24 - 5 = 19. With 6
    // rows in total the top keeps its 3 and the bottom shrinks to what remains.
    auto split = split_bottom(Rect{0, 0, 80, 24}, 3, 5);
    EXPECT_EQ(split.top, (Rect{0, 0, 80, 19}));
    EXPECT_EQ(split.bottom, (Rect{0, 19, 80, 5}));
    split = split_bottom(Rect{0, 0, 80, 6}, 3, 5);
    EXPECT_EQ(split.top, (Rect{0, 0, 80, 3}));
    EXPECT_EQ(split.bottom, (Rect{0, 3, 80, 3}));
}

TEST(ScreenOnAPseudoTerminal, DrawsDifferencesAndFollowsResizes)
{
    Pty pty(20, 5);
    {
        // The screen lives in a block of its own, so that what its destructor writes can be
        // checked after the block.
        Screen screen(pty.slave);
        screen.clear();
        screen.draw([](Frame& f) { draw_block(f.buffer, f.area(), "T"); });
        // Draining after each draw empties the terminal's output, so the next comparison sees the
        // bytes of one frame alone.
        std::string first = pty.drain();
        EXPECT_NE(first.find("┌T"), std::string::npos);
        // Nothing changed: only the cursor sequence.
        screen.draw([](Frame& f) { draw_block(f.buffer, f.area(), "T"); });
        EXPECT_EQ(pty.drain(), "\x1b[?25l");
        // One cell changed.
        screen.draw([](Frame& f) {
            draw_block(f.buffer, f.area(), "T");
            f.buffer.put_char(3, 2, U'z');
        });
        // Only the cell that differs from the previous frame is sent; x 3, y 2 becomes row 3,
        // column 4.
        EXPECT_EQ(pty.drain(), "\x1b[3;4Hz\x1b[?25l");
        // A resize: the next frame clears and is drawn whole at the new size.
        winsize ws{4, 10, 0, 0};
        // Both sides of a pseudo-terminal share one size, so setting it on the master is what the
        // screen sees on the slave. No call tells the screen about it; the next draw has to
        // notice.
        ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
        screen.draw([](Frame& f) { draw_block(f.buffer, f.area(), "T"); });
        std::string redrawn = pty.drain();
        // Searching backwards from position 0 can only match at the start, so the clearing must
        // come before anything else in the frame.
        EXPECT_EQ(redrawn.rfind("\x1b[2J", 0), 0u);
        EXPECT_NE(redrawn.find("┐"), std::string::npos);
        EXPECT_EQ(screen.current().width(), 10);
        EXPECT_TRUE(screen.cursor_hidden());
    }
    // Dropping a screen whose last frame hid the cursor shows it again.
    EXPECT_EQ(pty.drain(), "\x1b[?25h");
}

TEST(ScreenOnAPseudoTerminal, NoTerminalNoScreen)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    try {
        Screen s(fds[1]);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The system's error code must survive in the Error, as ENOTTY is what tells a descriptor
        // that is no terminal from other failures.
        EXPECT_EQ(e.os_error(), ENOTTY);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(ScreenOnAPseudoTerminal, RawModeAndScreenManyTimesWithoutLeaks)
{
    Pty pty(80, 24);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // Counted after the pseudo-terminal is open, so that its own descriptors are part of the
    // baseline and not taken for a leak.
    const int fds_before = open_fd_count();
    // Nothing else reads the master side during the cycles. Once the terminal's buffer was full,
    // the writes to the slave would block and the test would hang.
    std::thread reader([&] {
        // Keeps the terminal's buffer from filling.
        char buf[65536];
        pollfd p{pty.master, POLLIN, 0};
        // Ends by itself after 300 ms without output, so no stop signal is needed.
        while (poll(&p, 1, 300) > 0 && read(pty.master, buf, sizeof buf) > 0) {
        }
    });
    for (int i = 0; i < 1000; ++i) {
        RawMode raw(pty.slave);
        write_sequence(pty.slave, ENTER_ALTERNATE_SCREEN);
        {
            // The screen is destroyed before raw mode ends and the alternate screen is left, so
            // its closing cursor sequence still goes out while both are in effect.
            Screen screen(pty.slave);
            screen.clear();
            screen.draw([&](Frame& f) { draw_block(f.buffer, f.area(), "Cycle"); });
        }
        raw.disable();
        write_sequence(pty.slave, LEAVE_ALTERNATE_SCREEN);
    }
    // Joined before the final checks, so that the thread is gone when the descriptors are counted.
    reader.join();
    EXPECT_EQ(open_fd_count(), fds_before);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    // Compares the whole structure, control characters included, not only the flag words. Both
    // copies start out zeroed, so fields that tcgetattr does not fill cannot differ.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}
