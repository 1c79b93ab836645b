// The dialogs and the progress view driven through a real terminal emulator: keys in, the screen
// read back, the terminal's modes compared before and after.

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "support/tty_session.hpp"

using zerun_test::TtySession;

namespace {

// The result is shell command text, so tests can wrap it: the error cases append redirections such
// as " >&-" or put "setsid " in front.
std::string command(const std::vector<std::string>& args) { return zerun_test::tty_program_command("dialogs_tty", args); }

// Runs the dialog, waits for its first frame (the text), sends the key groups one after another
// (waiting a little between groups so an Esc stays an Esc), and gives the result line.
struct DialogRun {
    // Read after the program has ended, because the program writes its answer as its last act.
    std::string result;
    std::string last_screen;
    // Stays false when the modes before the dialog could not be read, so two empty readings do not
    // pass as equal.
    bool modes_kept = false;
    bool left_alternate = false;
};

// The checks in here are EXPECT and not ASSERT, since ASSERT needs a function that returns void. A
// dialog whose first frame does not appear therefore still gets its keys, and the caller still
// gets a result to compare. Cases that answer without opening a dialog pass an empty ready text
// and no key groups.
DialogRun drive(const std::vector<std::string>& args, const std::string& ready,
          const std::vector<std::vector<std::string>>& groups, TtySession::Options options = {})
{
    TtySession s(command(args), options);
    DialogRun r;
    EXPECT_TRUE(s.wait_for(ready)) << s.screen();
    for (const auto& g : groups) {
        s.keys(g);
        // The terminal sends Esc as one byte that also begins the sequences of the arrow keys. In
        // {{"Down"}, {"Escape"}} the gap lets the program take the Esc as a key of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    // The program also exits with 0 after a dialog error, having written "error: ..." to the
    // result file. This status shows that it ended by itself, and the result line tells how the
    // dialog went.
    EXPECT_EQ(s.wait_exit(), 0);
    r.result = s.file("result");
    r.last_screen = s.screen();
    r.modes_kept = !s.stty_before().empty() && s.stty_before() == s.stty_after();
    r.left_alternate = !s.alternate_screen();
    return r;
}

} // namespace

TEST(DialogsTty, KeysAndOutcomes)
{
    ZERUN_REQUIRE_TTY_SESSION();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string ready;
        std::vector<std::vector<std::string>> keys;
        std::string result;
    };
    // The typing case starts with "abc" and the cursor at the end. Left and Backspace remove the
    // b, x gives "axc", Right goes to the end, Delete finds nothing there, and Ctrl+C arrives as a
    // plain c, so the answer is "axcc". In the UTF-8 case Backspace removes the whole three-byte
    // euro sign, and the new letter goes in front of the remaining one.
    const std::vector<Case> cases = {
        {"message ends on Enter only", {"message", "Notice", "Hello there"}, "Hello there",
         {{"Escape"}, {"C-c", "x", "Enter"}}, "ok: done"},
        {"select: Down twice then Enter", {"select", "Pick", "a", "b", "c"}, "Pick", {{"Down", "Down", "Enter"}}, "ok: 2"},
        {"select: Up from the first wraps to the last", {"select", "Pick", "a", "b", "c"}, "Pick", {{"Up", "Enter"}}, "ok: 2"},
        {"select: Down from the last wraps to the first", {"select", "Pick", "a", "b"}, "Pick",
         {{"Down", "Down", "Enter"}}, "ok: 0"},
        {"select: Esc gives no index", {"select", "Pick", "a", "b"}, "Pick", {{"Down"}, {"Escape"}}, "ok: none"},
        {"select: no items answers at once", {"select", "Pick"}, "", {}, "ok: none"},
        {"confirm: default no starts on No", {"confirm", "Reboot?", "no"}, "Reboot?", {{"Enter"}}, "ok: no"},
        {"confirm: default yes starts on Yes", {"confirm", "Go?", "yes"}, "Go?", {{"Enter"}}, "ok: yes"},
        {"confirm: Down moves to the other answer", {"confirm", "Go?", "no"}, "Go?", {{"Down", "Enter"}}, "ok: yes"},
        {"confirm: Esc gives the default after moves", {"confirm", "Go?", "no"}, "Go?", {{"Up"}, {"Escape"}}, "ok: no"},
        {"confirm: Ctrl+C is ignored", {"confirm", "Go?", "yes"}, "Go?", {{"C-c"}, {"Enter"}}, "ok: yes"},
        {"input: typing, Left, Backspace, Delete", {"input", "Name", "abc"}, "abc",
         {{"Left", "BSpace", "x", "Right", "DC", "C-c", "Enter"}}, "ok: axcc"},
        {"input: Esc gives the initial text", {"input", "Name", "abc"}, "abc", {{"z", "BSpace", "BSpace"}, {"Escape"}},
         "ok: abc"},
        {"input: boundaries change nothing", {"input", "Name", "ab"}, "ab",
         {{"Right", "DC", "Left", "Left", "Left", "BSpace", "Up", "Tab", "Enter"}}, "ok: ab"},
        {"input: UTF-8 characters are one each", {"input", "Name", "\xc3\xa4\xe2\x82\xac"}, "Name",
         {{"BSpace", "Left", "\xc3\xb6", "Enter"}}, "ok: \xc3\xb6\xc3\xa4"},
        {"network: fields edited in turn", {"network", "IPv4", "10.0.0.2/24", "@none", "1.1.1.1"}, "IPv4 address",
         {{"Down", "1", "0", "Tab", "BSpace", "9", "Up", "Up", "BSpace", "Up", "7", "Enter"}},
         "ok: 10.0.0.2/2|10|1.1.1.97"},
        {"network: Esc gives the initial texts", {"network", "IPv6", "@none", "fe80::1", "@none"}, "IPv6 gateway",
         {{"a", "Down", "b"}, {"Escape"}}, "ok: |fe80::1|"},
        {"packages: Space toggles, Enter lists ascending", {"packages", "d:aaa - first", "-:bbb - second", "d:ccc - third"},
         "Packages", {{"Space", "Down", "Space", "Enter"}}, "ok: [1,2]"},
        {"packages: a locked selected row stays selected",
         {"packages", "dl:aaa - locked", "-:bbb - free"}, "Packages", {{"Space", "Enter"}}, "ok: [0]"},
        {"packages: A with all unlocked selected unselects them, locked stay",
         {"packages", "dl:aaa - locked", "d:bbb - free", "d:ccc - free"}, "Packages", {{"A", "Enter"}}, "ok: [0]"},
        {"packages: a selects every unlocked row when one is unselected",
         {"packages", "l:aaa - locked", "d:bbb - free", "-:ccc - free"}, "Packages", {{"a", "Enter"}}, "ok: [1,2]"},
        {"packages: Ctrl+A is the letter a", {"packages", "-:aaa - x", "-:bbb - y"}, "Packages", {{"C-a", "Enter"}},
         "ok: [0,1]"},
        {"packages: Esc gives the empty selection", {"packages", "d:aaa - x"}, "Packages", {{"Escape"}}, "ok: []"},
        {"packages: no items answers at once", {"packages"}, "", {},
         "ok: []"},
    };
    // Each case gets a program and a terminal of its own from drive(), so a failed case leaves
    // nothing behind for the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRun r = drive(c.args, c.ready, c.keys);
        EXPECT_EQ(r.result, c.result) << r.last_screen;
        // Checked for each way out in the table, Enter, Esc and the immediate answers alike,
        // because each of them has to put the terminal back.
        EXPECT_TRUE(r.modes_kept);
        EXPECT_TRUE(r.left_alternate);
    }
}

TEST(DialogsTty, FramesAsDrawn)
{
    ZERUN_REQUIRE_TTY_SESSION();
    TtySession::Options o;
    // Small enough to write the whole screen out below: five rows for the list box and three for
    // the instructions. The 38 columns inside the border cut the instruction text off after
    // "conf".
    o.columns = 40;
    o.rows = 8;
    TtySession s(command({"confirm", "Reboot now?", "no"}), o);
    ASSERT_TRUE(s.wait_for("Reboot now?"));
    const std::vector<std::string> expected = {
        "┌Reboot now?───────────────────────────┐",
        "│Yes                                   │",
        "│No                                    │",
        "│                                      │",
        "└──────────────────────────────────────┘",
        "┌Instructions──────────────────────────┐",
        "│Use Up and Down to choose  Enter: conf│",
        "└──────────────────────────────────────┘",
    };
    EXPECT_EQ(s.lines(), expected);
    // Rows count from 0 with the border included, so "Yes" is row 1 and "No" is row 2.
    EXPECT_EQ(s.reversed_rows(), std::vector<int>{2}); // "No", the default
    EXPECT_FALSE(s.cursor().visible);
    EXPECT_TRUE(s.alternate_screen());
    s.keys({"Up"});
    // The key is handled some time after it is sent, so the test waits for the highlight to move
    // instead of reading the screen once.
    ASSERT_TRUE(s.wait_until([&](const std::string&) { return s.reversed_rows() == std::vector<int>{1}; }));
    s.keys({"Enter"});
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_TRUE(s.cursor().visible);
}

TEST(DialogsTty, CursorInTextFields)
{
    ZERUN_REQUIRE_TTY_SESSION();
    {
        TtySession s(command({"input", "Host name", "abc"}));
        ASSERT_TRUE(s.wait_for("abc"));
        auto c = s.cursor();
        EXPECT_TRUE(c.visible);
        EXPECT_EQ(c.x, 1 + 3); // text box left edge + 1 + cursor
        EXPECT_EQ(c.y, 3 + 1); // below the 3-row title box
        // The border, 9 letters, 69 blanks and the other border make up 80 columns, the width of a
        // session without options.
        EXPECT_EQ(s.lines()[1], "│Host name" + std::string(69, ' ') + "│");
        s.keys({"Left"});
        ASSERT_TRUE(s.wait_until([&](const std::string&) { return s.cursor().x == 3; }));
        s.keys({"Enter"});
        EXPECT_EQ(s.wait_exit(), 0);
    }
    {
        TtySession s(command({"network", "IPv4", "10.0.0.2/24", "10.0.0.1", "@none"}));
        ASSERT_TRUE(s.wait_for("IPv4 DNS servers comma-separated: "));
        EXPECT_EQ(s.cursor().x, 1 + 12 + 2 + 11); // "IPv4 address", ": ", the text
        EXPECT_EQ(s.cursor().y, 1);
        s.keys({"Down"});
        ASSERT_TRUE(s.wait_until([&](const std::string&) { return s.cursor().y == 2; }));
        EXPECT_EQ(s.cursor().x, 1 + 12 + 2 + 8);
        EXPECT_EQ(s.reversed_rows(), std::vector<int>{2});
        s.keys({"Enter"});
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

TEST(DialogsTty, ChecklistRowsAndScrolling)
{
    ZERUN_REQUIRE_TTY_SESSION();
    TtySession::Options o;
    o.columns = 60;
    o.rows = 10; // 3 list rows inside the border, 5-row strip
    std::vector<std::string> args = {"packages"};
    // The first package has all four flags, which gives the "[x]!i" row: selected and locked,
    // mandatory, installed. The other five have none and show "[ ]" with blanks in place of the
    // marks.
    for (int i = 0; i < 6; ++i)
        args.push_back(std::string(i == 0 ? "dlim" : "-") + ":pkg" + std::to_string(i) + " - description " +
                       std::to_string(i));
    TtySession s(command(args), o);
    ASSERT_TRUE(s.wait_for("pkg0"));
    // The text takes 45 columns, and the 13 blanks fill up the 58 columns between the borders.
    EXPECT_EQ(s.lines()[1], "│[x]!i pkg0                      description 0" + std::string(13, ' ') + "│");
    EXPECT_EQ(s.lines()[6], "│SPACE: toggle selection  A: toggle all  Enter: continue  E│");
    EXPECT_EQ(s.lines()[7], "│                                                          │");
    EXPECT_EQ(s.lines()[8], "│'i' marks installed packages. '!' marks mandatory packages│");
    // Down past the bottom scrolls by one row; one Up then does not move the view.
    s.keys({"Down", "Down", "Down"});
    ASSERT_TRUE(s.wait_for("pkg3"));
    // find() counts bytes. The border sign takes three bytes in UTF-8 and "[ ]   " six, so the
    // name starts at byte 9 although it stands in column 7.
    EXPECT_EQ(s.lines()[1].find("pkg1"), 9u) << s.screen(); // after "│[ ]   "
    EXPECT_EQ(s.reversed_rows(), std::vector<int>{3});
    s.keys({"Up"});
    ASSERT_TRUE(s.wait_until([&](const std::string&) { return s.reversed_rows() == std::vector<int>{2}; }));
    EXPECT_NE(s.lines()[1].find("pkg1"), std::string::npos);
    // Up from the first row wraps to the last, which scrolls the view to the end.
    s.keys({"Up", "Up", "Up"});
    ASSERT_TRUE(s.wait_for("pkg5"));
    EXPECT_EQ(s.reversed_rows(), std::vector<int>{3});
    s.keys({"Space", "Enter"});
    EXPECT_EQ(s.wait_exit(), 0);
    // Space selected pkg5, and the locked pkg0 was selected from the start.
    EXPECT_EQ(s.file("result"), "ok: [0,5]");
}

TEST(DialogsTty, ResizeIsPickedUpAtTheNextFrame)
{
    ZERUN_REQUIRE_TTY_SESSION();
    TtySession::Options o;
    o.columns = 50;
    o.rows = 12;
    TtySession s(command({"message", "Title", "one two three four five six seven eight nine ten"}), o);
    ASSERT_TRUE(s.wait_for("Press Enter"));
    // The corner, "Title", 43 line signs and the other corner fill 50 columns. The line sign is
    // three bytes long, so std::string(43, c) cannot build the run and a loop appends it.
    EXPECT_EQ(s.lines()[0], "┌Title" + [] {
        std::string r;
        for (int i = 0; i < 43; ++i)
            r += "─";
        return r;
    }() + "┐");
    s.resize(20, 10);
    // No key is pressed: the poll interval alone brings the new frame.
    ASSERT_TRUE(s.wait_until([](const std::string& screen) { return screen.find("└──────────────────┘") != std::string::npos; },
                             std::chrono::seconds(2)))
        << s.screen();
    auto lines = s.lines();
    ASSERT_EQ(lines.size(), 10u) << s.screen();
    // The message wraps at the new inner width, continuation rows without leading blanks.
    EXPECT_EQ(lines[1], "│one two three four│");
    // "one two three four" fills the 18 inner columns exactly. "five six seven" takes 14 and is
    // padded with 4 blanks, as "eight" would no longer fit.
    EXPECT_EQ(lines[2], "│five six seven    │");
    EXPECT_EQ(lines[9], "└──────────────────┘");
    s.keys({"Enter"});
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(DialogsTty, TerminalModesKeptAfterErrors)
{
    ZERUN_REQUIRE_TTY_SESSION();
    {
        // The output breaks while the dialog is up: the dialog fails and the terminal is back.
        TtySession s(command({"--break-output-on-usr1", "confirm", "Q?", "no"}));
        ASSERT_TRUE(s.wait_for("Q?"));
        // The program writes its pid before it opens the dialog, so the file is there once the
        // question is on the screen.
        const std::string during = s.file("pid");
        ASSERT_FALSE(during.empty());
        ASSERT_EQ(kill(std::stoi(during), SIGUSR1), 0);
        EXPECT_EQ(s.wait_exit(), 0);
        // The next frame's size query meets the pipe.
        EXPECT_EQ(s.file("result"), "error: Inappropriate ioctl for device (os error 25)");
        EXPECT_EQ(s.stty_before(), s.stty_after());
    }
    {
        // Opening fails part-way (no output): raw mode is switched off again.
        TtySession s(command({"confirm", "Q?", "no"}) + " >&-");
        // The order of opening shows in these blocks. Raw mode comes first, then the alternate
        // screen, which fails here on the closed descriptor. A plain file in the next block
        // accepts that write and fails one step later, when the terminal is created.
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(s.file("result"), "error: enter alternate screen / Bad file descriptor (os error 9)");
        EXPECT_EQ(s.stty_before(), s.stty_after());
    }
    {
        // Output to a file: the screen cannot be made.
        TtySession s(command({"confirm", "Q?", "no"}) + " > \"$TTY_DIR/out\"");
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(s.file("result"), "error: create terminal / Inappropriate ioctl for device (os error 25)");
        EXPECT_EQ(s.stty_before(), s.stty_after());
    }
    {
        // No terminal at all.
        TtySession s("setsid " + command({"confirm", "Q?", "no"}) + " < /dev/null");
        EXPECT_EQ(s.wait_exit(), 0);
        // setsid gives the program a session without a controlling terminal and standard input is
        // /dev/null, so raw mode has nothing to act on. Only the beginning is compared; the
        // system's reason follows it.
        EXPECT_EQ(s.file("result").rfind("error: enable raw mode / ", 0), 0u) << s.file("result");
    }
}

TEST(DialogsTty, OpenAndCloseManyTimesInOneProcess)
{
    ZERUN_REQUIRE_TTY_SESSION();
    // Standard input is not the terminal, so each opening goes through /dev/tty.
    TtySession s(command({"cycle", "1000"}) + " < /dev/null");
    EXPECT_EQ(s.wait_exit(std::chrono::seconds(60)), 0);
    const std::string result = s.file("result");
    ASSERT_EQ(result.rfind("ok: ", 0), 0u) << result;
    // For "ok: 5 5" the first number starts at 4 and ends before the blank at 5, and the second
    // follows the last blank. Equal counts mean that 1000 rounds left no descriptor open.
    std::string before = result.substr(4, result.find(' ', 4) - 4);
    std::string after = result.substr(result.rfind(' ') + 1);
    EXPECT_EQ(before, after);
    EXPECT_EQ(s.stty_before(), s.stty_after());
    EXPECT_FALSE(s.alternate_screen());
    // Every entry into the alternate screen was left again.
    const std::string log = s.output_log();
    std::size_t enters = 0, leaves = 0;
    // Moving p one past each hit makes find() go on to the next sequence instead of finding the
    // same one again.
    for (std::size_t p = 0; (p = log.find("\x1b[?1049h", p)) != std::string::npos; ++p)
        ++enters;
    for (std::size_t p = 0; (p = log.find("\x1b[?1049l", p)) != std::string::npos; ++p)
        ++leaves;
    EXPECT_EQ(enters, 1000u);
    EXPECT_EQ(leaves, 1000u);
}

TEST(DialogsTty, AlternateScreenWhateverTheTerminalType)
{
    ZERUN_REQUIRE_TTY_SESSION();
    // The console's terminfo entry has no alternate screen; the dialogs use it all the same.
    TtySession::Options o;
    o.term = "linux";
    TtySession s("echo before-dialog; " + command({"confirm", "Q?", "yes"}), o);
    ASSERT_TRUE(s.wait_for("Q?"));
    EXPECT_TRUE(s.alternate_screen());
    EXPECT_EQ(s.screen().find("before-dialog"), std::string::npos);
    s.keys({"Enter"});
    EXPECT_EQ(s.wait_exit(), 0);
    // Leaving the alternate screen brings the earlier shell output back, which was hidden while
    // the dialog was up.
    EXPECT_NE(s.screen().find("before-dialog"), std::string::npos);
}

TEST(DialogsTty, ProgressView)
{
    ZERUN_REQUIRE_TTY_SESSION();
    TtySession::Options o;
    o.columns = 50;
    o.rows = 10;
    // The outcomes "of" let the first step succeed and the second fail, after which the third is
    // not started. Each step lasts 700 ms, long enough to see the spinner move.
    TtySession s(command({"progress", "Preparing system", "700", "of", "Configure locales|locale-gen",
                          "Update packages|apt upgrade", "Never runs|x"}),
                 o);
    ASSERT_TRUE(s.wait_for("Preparing system"));
    // The spinner turns while the first step runs: several frames are seen.
    std::set<char> frames;
    for (int i = 0; i < 30 && frames.size() < 3; ++i) {
        std::string row = s.lines().at(1); // "│[-] Configure locales ..."
        // The border takes bytes 0 to 2, so a spinner mark has its brackets at bytes 3 and 5 with
        // the turning sign between them. Finished and waiting rows do not match: "[OK]" has K at
        // byte 5 and "[...]" a dot.
        if (row.size() > 6 && row[3] == '[' && row[5] == ']')
            frames.insert(row[4]);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_GE(frames.size(), 3u);
    for (char f : frames)
        EXPECT_NE(std::string("-\\|/").find(f), std::string::npos) << f;
    ASSERT_TRUE(s.wait_for("step 1 failed"));
    auto lines = s.lines();
    ASSERT_EQ(lines.size(), 10u) << s.screen();
    // Titles padded to the longest one, details beside them.
    EXPECT_EQ(lines[1], "│[OK] Configure locales  locale-gen              │");
    // The title is padded to the 17 letters of "Configure locales". "[ERR]" is one column wider
    // than "[OK]", so the detail text starts one column further right than in the row above.
    EXPECT_EQ(lines[2], "│[ERR] Update packages    apt upgrade            │");
    EXPECT_EQ(lines[3], "│[...] Never runs         x                      │");
    EXPECT_EQ(lines[6], "┌Details─────────────────────────────────────────┐");
    EXPECT_EQ(lines[7], "│ - step 1 failed                                │");
    EXPECT_EQ(lines[8], "│Press Enter to continue.                        │");
    EXPECT_FALSE(s.cursor().visible);
    s.keys({"x", "Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // An empty exit file means that the program is still running after the other keys.
    EXPECT_FALSE(s.file("exit").size()) << "only Enter ends the wait";
    s.keys({"Enter"});
    EXPECT_EQ(s.wait_exit(), 0);
    // The digits are the final step statuses in order: 3 for the finished step, 4 for the failed
    // one and 0 for the one that was not started.
    EXPECT_EQ(s.file("result"), "error: step 1 failed 340");
    EXPECT_EQ(s.stty_before(), s.stty_after());
}

TEST(DialogsTty, ProgressStepsThatCrashOrAreAborted)
{
    ZERUN_REQUIRE_TTY_SESSION();
    {
        TtySession s(command({"progress", "Section", "50", "oc", "One", "Two"}));
        ASSERT_TRUE(s.wait_for("Task ended abnormally: boom"));
        s.keys({"Enter"});
        EXPECT_EQ(s.wait_exit(), 0);
        // The step throws a std::runtime_error, while the program's loop catches Error alone. The
        // text shows that the crash came out of the progress step as an Error, with the step
        // marked as failed (4).
        EXPECT_EQ(s.file("result"), "error: Task ended abnormally: boom 34");
    }
    {
        // Ctrl+C lets the running step finish, then ends the section.
        TtySession s(command({"progress", "Section", "1500", "oo", "One", "Two"}));
        // The step lasts 1500 ms, which leaves time for Ctrl+C to arrive while it is still
        // running.
        ASSERT_TRUE(s.wait_for("Working... Press Ctrl+C to abort"));
        s.keys({"C-c"});
        ASSERT_TRUE(s.wait_for("Stopping after the current step..."));
        ASSERT_TRUE(s.wait_for("Setup aborted by the operator"));
        EXPECT_NE(s.screen().find("[OK] One"), std::string::npos) << s.screen();
        s.keys({"Enter"});
        EXPECT_EQ(s.wait_exit(), 0);
        // The first step keeps its finished status 3 although the abort came during it, and the
        // second stays pending at 0.
        EXPECT_EQ(s.file("result"), "error: Setup aborted by the operator 30");
    }
}

TEST(DialogsTty, WorksInsideTheSandbox)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    // Declared before the session, which holds a pointer to it through the options, so the sandbox
    // is destroyed after the session.
    zerun_test::Sandbox box;
    TtySession::Options o;
    o.sandbox = &box;
    // The dialog starts only if the variable shows that the shell runs inside the sandbox;
    // otherwise the wait for "Inside" fails.
    TtySession s("test \"$ZERUN_SANDBOX\" = 1 && " + command({"select", "Inside", "a", "b"}), o);
    ASSERT_TRUE(s.wait_for("Inside")) << s.screen();
    s.keys({"Down", "Enter"});
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.file("result"), "ok: 1");
    EXPECT_EQ(s.stty_before(), s.stty_after());
}
