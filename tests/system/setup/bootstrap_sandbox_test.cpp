// The bootstrap for real inside the sandbox: /etc/locale.gen in the /etc overlay, fakes for
// locale-gen, update-locale, dpkg-reconfigure and apt-get that record their arguments, the LANG
// they got and whether their standard input is a terminal. The steps are run directly, and the
// whole section once more through its progress view in a terminal of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "support/helpers.hpp"
#include "support/overlay_changes.hpp"
#include "support/sandbox.hpp"
#include "support/tty_session.hpp"
#include "system/setup/bootstrap.hpp"
#include "system/setup/bootstrap_fakes.hpp"
#include "tools/command/runner.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup;
using zerun_test::read_file;
using zerun_test::write_file;
using Changes = std::set<std::string>;

namespace {

const std::string S = "/run/sandbox/";
const std::string LOCALE_GEN(LOCALE_GEN_PATH);
const std::string DE = "de_DE.UTF-8 UTF-8";
const std::string EN = "en_GB.UTF-8 UTF-8";

// The calls the locale step makes, in order, when the file is there.
const std::string LOCALE_CALLS = "locale-gen \nupdate-locale LANG=en_GB.UTF-8\ndpkg-reconfigure -f noninteractive locales\n";

std::string chain_text(const Error& e)
{
    std::string out;
    for (const std::string& m : e.chain())
        out += (out.empty() ? "" : " / ") + m;
    return out;
}

// The error chain of the task, or "" when it succeeds.
std::string outcome(runtime::Task<void> task)
{
    try {
        runtime::block_on(std::move(task));
    } catch (const Error& e) {
        return chain_text(e);
    }
    return "";
}

std::string calls() { return read_file(S + "calls/order"); }
std::string envs() { return read_file(S + "calls/env"); }

void reset_fakes()
{
    std::error_code ec;
    std::filesystem::remove_all(S + "calls", ec);
    for (const char* name : bootstrap_test::FAKE_PROGRAMS)
        std::filesystem::remove(S + name + ".rc", ec);
    tools::command::clear_child_environment("LANG");
    std::filesystem::remove(LOCALE_GEN, ec);
}

// Starts the program as a later section would (through the runner, inheriting everything).
void start_later_program()
{
    runtime::block_on([]() -> runtime::Task<void> {
        std::vector<std::string> args = {"later"};
        co_await tools::command::run_command("after-bootstrap", std::move(args), 10);
    }());
}

// What the fakes record for a program that shares this process's standard input.
std::string inherited_tty() { return ::isatty(0) ? "tty=yes" : "tty=no"; }

std::optional<std::string> table_lang()
{
    for (const auto& [name, value] : tools::command::child_environment())
        if (name == "LANG")
            return value;
    return std::nullopt;
}

ino_t inode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Inside, before anything runs: the fakes, and a known LANG of the process's own (set here,
// while the test is still the process's only thread).
void prepare_with_lang(const char* lang)
{
    for (const char* name : bootstrap_test::FAKE_PROGRAMS)
        write_file(S + "bin/" + name, bootstrap_test::FAKE_SCRIPT, 0755);
    ::setenv("LANG", lang, 1);
}
void prepare() { prepare_with_lang("C.UTF-8"); }
void prepare_en_gb() { prepare_with_lang("en_GB.UTF-8"); }

} // namespace

// What the locale step does to the file and which programs it runs, from each kind of file.
ZERUN_SANDBOX_TEST(BootstrapSandbox, LocaleFileCases, .prepare = prepare)
{
    struct Case {
        const char* what;
        std::optional<std::string> before; // none: no /etc/locale.gen
        mode_t mode;
        std::optional<std::string> after;  // none: not rewritten (the same file stays)
    };
    const std::vector<Case> cases = {
        {"both commented, mode 0640 kept", "# comment\n# " + DE + "\n#" + EN + "\n", 0640,
         "# comment\n" + DE + "\n" + EN + "\n"},
        {"neither: appended", "# C.UTF-8 UTF-8\n", 0600, "# C.UTF-8 UTF-8\n" + DE + "\n" + EN + "\n"},
        {"empty", "", 0644, DE + "\n" + EN + "\n"},
        {"both right already", "# x\n" + DE + "\n" + EN + "\n", 0644, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fakes();
        write_file(LOCALE_GEN, *c.before, c.mode);
        const ino_t inode = inode_of(LOCALE_GEN);
        auto before = zerun_test::overlay_snapshot();
        EXPECT_EQ(outcome(configure_locales()), "");
        EXPECT_EQ(read_file(LOCALE_GEN), c.after.value_or(*c.before));
        EXPECT_EQ(mode_of(LOCALE_GEN), c.mode);
        if (c.after) {
            EXPECT_NE(inode_of(LOCALE_GEN), inode); // replaced, never written in place
            EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()), Changes{LOCALE_GEN});
        } else {
            EXPECT_EQ(inode_of(LOCALE_GEN), inode);
            EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()), Changes{});
        }
        // The programs run either way, each once, in this order.
        EXPECT_EQ(calls(), LOCALE_CALLS);
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/etc", ec))
            EXPECT_EQ(entry.path().filename().string().find(".locale.gen.tmp."), std::string::npos);
    }

    // No file: the step succeeds, no program runs, later children keep their LANG.
    reset_fakes();
    EXPECT_EQ(outcome(configure_locales()), "");
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(table_lang(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(LOCALE_GEN));
}

// After the step, programs started later get LANG=en_GB.UTF-8, without the process's own
// environment changing; the package tools still get LANG=C.
ZERUN_SANDBOX_TEST(BootstrapSandbox, ProgramsStartedLaterGetTheLanguage, .prepare = prepare)
{
    reset_fakes();
    write_file(LOCALE_GEN, "# " + DE + "\n", 0644);
    EXPECT_EQ(outcome(configure_locales()), "");
    start_later_program();
    EXPECT_EQ(outcome(upgrade_packages()), "");
    const std::string shared = inherited_tty();
    EXPECT_EQ(envs(), "locale-gen LANG=C.UTF-8 " + shared + "\nupdate-locale LANG=C.UTF-8 " + shared +
                          "\ndpkg-reconfigure LANG=C tty=no\nafter-bootstrap LANG=en_GB.UTF-8 " + shared +
                          "\napt-get LANG=C tty=no\napt-get LANG=C tty=no\n");
    EXPECT_STREQ(std::getenv("LANG"), "C.UTF-8");
}

// A process that has the language already gives its children nothing of its own for it.
ZERUN_SANDBOX_TEST(BootstrapSandbox, LanguageAlreadyRightIsLeftAlone, .prepare = prepare_en_gb)
{
    reset_fakes();
    write_file(LOCALE_GEN, DE + "\n" + EN + "\n", 0644);
    EXPECT_EQ(outcome(configure_locales()), "");
    EXPECT_TRUE(tools::command::child_environment().empty());
    start_later_program();
    EXPECT_EQ(envs().substr(envs().rfind("after-bootstrap")), "after-bootstrap LANG=en_GB.UTF-8 " + inherited_tty() + "\n");
}

// Failures of the locale step: the first ends it, nothing after it runs, the file stays and
// later children get no new LANG.
ZERUN_SANDBOX_TEST(BootstrapSandbox, LocaleStepFailures, .prepare = prepare)
{
    struct Case {
        const char* what;
        std::string failing;       // the fake that fails on its first call ("" for none)
        std::string file;          // written raw as /etc/locale.gen ("link": a symbolic link to a good file)
        std::string error_prefix;  // of the error's chain
        std::string calls;
    };
    const std::string good = "# " + DE + "\n";
    const std::vector<Case> cases = {
        {"locale-gen fails", "locale-gen", good, "Command failed: locale-gen [] status exit code 3 ",
         "locale-gen \n"},
        {"update-locale fails", "update-locale", good,
         "Command failed: update-locale [\"LANG=en_GB.UTF-8\"] status exit code 3 ",
         "locale-gen \nupdate-locale LANG=en_GB.UTF-8\n"},
        {"dpkg-reconfigure fails", "dpkg-reconfigure", good,
         "Command failed: dpkg-reconfigure [\"-f\", \"noninteractive\", \"locales\"] status exit code 3 ", LOCALE_CALLS},
        {"not UTF-8", "", "# de_DE \xff\n",
         "Failed to read /etc/locale.gen / stream did not contain valid UTF-8", ""},
        {"a symbolic link", "", "link",
         "Failed to read /etc/locale.gen / Failed to open /etc/locale.gen / Failed to open file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fakes();
        std::filesystem::remove(S + "target.gen");
        if (c.file == "link") {
            write_file(S + "target.gen", good);
            std::filesystem::create_symlink(S + "target.gen", LOCALE_GEN);
        } else {
            write_file(LOCALE_GEN, c.file, 0644);
        }
        if (!c.failing.empty())
            write_file(S + c.failing + ".rc", "3\n");
        auto before = zerun_test::overlay_snapshot();
        const std::string error = outcome(configure_locales());
        EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(table_lang(), std::nullopt);
        if (c.failing.empty()) {
            EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()), Changes{});
            EXPECT_EQ(read_file(S + "target.gen"), c.file == "link" ? good : "");
        }
    }
}

ZERUN_SANDBOX_TEST(BootstrapSandbox, UpgradeStep, .prepare = prepare)
{
    const std::string update = "apt-get update\n";
    const std::string upgrade = "apt-get upgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold\n";
    struct Case {
        const char* what;
        std::string codes;
        std::string error_prefix;
        std::string calls;
    };
    const std::vector<Case> cases = {
        {"both succeed", "", "", update + upgrade},
        {"update fails: no upgrade", "100\n", "Command failed: apt-get [\"update\"] status exit code 100 ", update},
        {"upgrade fails", "0\n100\n", "Command failed: apt-get [\"upgrade\", \"-y\", ", update + upgrade},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fakes();
        write_file(S + "apt-get.rc", c.codes);
        const std::string error = outcome(upgrade_packages());
        if (c.error_prefix.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
        }
        EXPECT_EQ(calls(), c.calls);
    }
}

// ---- the section in a terminal of its own ---------------------------------------------------

namespace {

std::string program() { return std::string(ZERUN_TTY_PROGRAM_DIR) + "/bootstrap_tty"; }

// Runs the section in a terminal inside a fresh sandbox, with /etc/locale.gen holding both lines
// commented and LANG=C.UTF-8; afterwards the upper-directory entries that changed after the
// fixture was written go to $TTY_DIR/changed. With keep_last_frame the pane ignores the
// alternate screen, so the view's last frame stays readable after the section ended.
struct TtyRun {
    zerun_test::Sandbox box;
    std::unique_ptr<zerun_test::TtySession> session;

    TtyRun(const std::vector<std::pair<std::string, std::string>>& state_files, bool keep_last_frame)
    {
        for (const char* name : bootstrap_test::FAKE_PROGRAMS)
            box.add_fake(name, bootstrap_test::FAKE_SCRIPT);
        for (const auto& [name, content] : state_files)
            box.write_state_file(name, content);
        zerun_test::TtySession::Options o;
        o.sandbox = &box;
        o.columns = 80;
        o.rows = 24;
        const std::string no_alternate =
            keep_last_frame ? "tmux -S \"$TTY_DIR/sock\" set-option -w -t t alternate-screen off\n" : "";
        session = std::make_unique<zerun_test::TtySession>(
            "set -e\n" + no_alternate + "printf '# " + DE + "\\n# " + EN + "\\n' > /etc/locale.gen\n" +
                "sleep 0.05; touch \"$TTY_DIR/mark\"; sleep 0.05\nexport LANG=C.UTF-8\n'" + program() +
                "'\ncd /run/sandbox/upper && find . -newer \"$TTY_DIR/mark\" ! -type d | sort > \"$TTY_DIR/changed\"\n",
            o);
    }
    std::string state(const std::string& name) const { return read_file(box.state_dir() + "/" + name); }
};

bool has_running_marker(const std::string& screen)
{
    for (const char* frame : {"[-]", "[\\]", "[|]", "[/]"})
        if (screen.find(std::string(frame) + " Update packages    apt upgrade") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(BootstrapTty, ShowsTheStepsAndLeavesTheTerminalAsItWas)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    // The upgrade waits for the test, so the view can be read while it runs.
    TtyRun run({{"apt-get.hold", "upgrade"}}, false);
    ASSERT_TRUE(run.session->wait_until(has_running_marker)) << run.session->screen();
    const std::string screen = run.session->screen();
    EXPECT_NE(screen.find("Preparing system"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[OK] Configure locales  locale-gen"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Instructions"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Working... Press Ctrl+C to abort"), std::string::npos) << screen;
    EXPECT_TRUE(run.session->alternate_screen());
    EXPECT_FALSE(run.session->cursor().visible);

    run.box.write_state_file("release", "");
    ASSERT_EQ(run.session->wait_exit(), 0);
    EXPECT_EQ(run.session->file("result"), "ok");
    EXPECT_FALSE(run.session->alternate_screen());
    EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
    EXPECT_TRUE(run.session->cursor().visible);
    const std::string log = run.session->output_log();
    ASSERT_NE(log.rfind("\x1b[?1049l"), std::string::npos);
    EXPECT_GT(log.rfind("\x1b[?1049l"), log.rfind("OK")) << "the alternate screen is left after the last frame";

    EXPECT_EQ(run.state("calls/order"),
              LOCALE_CALLS + "apt-get update\n"
                             "apt-get upgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold\n"
                             "after-bootstrap started-later\n");
    // The locale programs share the terminal as their standard input, the package tools get an
    // empty one; the program started afterwards gets the new language, the process keeps its own.
    EXPECT_EQ(run.state("calls/env"), "locale-gen LANG=C.UTF-8 tty=yes\nupdate-locale LANG=C.UTF-8 tty=yes\n"
                                      "dpkg-reconfigure LANG=C tty=no\napt-get LANG=C tty=no\napt-get LANG=C tty=no\n"
                                      "after-bootstrap LANG=en_GB.UTF-8 tty=yes\n");
    EXPECT_EQ(run.session->file("own-lang"), "C.UTF-8");
    EXPECT_EQ(read_file(run.box.state_dir() + "/upper/etc/locale.gen"), DE + "\n" + EN + "\n");
    EXPECT_EQ(run.session->file("changed"), "./etc/locale.gen\n");
}

TEST(BootstrapTty, FailingUpdateMarksTheStepAndSkipsTheUpgrade)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    TtyRun run({{"apt-get.rc", "100\n"}}, true);
    ASSERT_EQ(run.session->wait_exit(), 0);
    const std::string result = run.session->file("result");
    EXPECT_TRUE(result.starts_with("error: Command failed: apt-get [\"update\"] status exit code 100 ")) << result;
    const std::string screen = run.session->screen();
    EXPECT_NE(screen.find("[OK] Configure locales  locale-gen"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[ERR] Update packages    apt upgrade"), std::string::npos) << screen;
    EXPECT_EQ(run.state("calls/order"), LOCALE_CALLS + "apt-get update\nafter-bootstrap started-later\n");
    EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
    EXPECT_TRUE(run.session->cursor().visible);
    const std::string log = run.session->output_log();
    ASSERT_NE(log.rfind("\x1b[?1049l"), std::string::npos);
    EXPECT_GT(log.rfind("\x1b[?1049l"), log.rfind("ERR")) << "the terminal is restored after the last frame";
    // The locale step had succeeded: later programs have the language.
    EXPECT_NE(run.state("calls/env").find("after-bootstrap LANG=en_GB.UTF-8"), std::string::npos);
}
