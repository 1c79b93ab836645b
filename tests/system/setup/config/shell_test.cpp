// Shell history rules: the two lines appended only when missing, and the file as Bash reads it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/config/shell.hpp"
#include "support/temp_dir.hpp"

#include "inside.hpp"
#include "scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::shell;
using zerun_server::runtime::block_on;

TEST(HistoryRules, Table)
{
    const std::string h(HISTORY_LINE), x(EXPORT_LINE);
    // Pins the length separately, since the table below uses the constant itself and would accept
    // an accidental change to it.
    EXPECT_EQ(h.size(), 72u);
    struct Case {
        const char* name;
        std::vector<std::string> in, out;
    };
    // Lines are compared whole, so an indented copy does not count. A missing history line is
    // preceded by an empty line, but a missing export line alone is not: {h, "b"} becomes {h, "b",
    // x}. An earlier assignment may stay because the later one wins in Bash, and an export placed
    // before the assignment still applies to it.
    std::vector<Case> cases = {
        {"neither line", {"a"}, {"a", "", h, x}},
        {"history line only", {h, "b"}, {h, "b", x}},
        {"export line only", {x, "b"}, {x, "b", "", h}},
        {"another value stays, ours follows", {"HISTIGNORE=\"ls\"", x}, {"HISTIGNORE=\"ls\"", x, "", h}},
        {"indented is another line", {"  " + h, x}, {"  " + h, x, "", h}},
        {"empty file", {}, {"", h, x}},
    };
    for (Case& c : cases) {
        std::vector<std::string> lines = c.in;
        apply_history_rules(lines);
        EXPECT_EQ(lines, c.out) << c.name;
        std::vector<std::string> again = lines;
        apply_history_rules(again);
        EXPECT_EQ(again, lines) << c.name << " (second run)";
    }
}

TEST(HardenBashHistory, KeepsModeNormalisesLineEndsAndRefusesAMissingFile)
{
    zerun_test::TempDir dir;
    const std::string path = dir / "bash.bashrc";
    setup_test::spit(path, "a\r\nb");
    ::chmod(path.c_str(), 0600);
    block_on(harden_bash_history(path));
    EXPECT_EQ(setup_test::slurp(path), "a\nb\n\n" + std::string(HISTORY_LINE) + "\n" + std::string(EXPORT_LINE) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string once = setup_test::slurp(path);
    block_on(harden_bash_history(path));
    EXPECT_EQ(setup_test::slurp(path), once);

    // The kind is checked along with the message, so wrapping the read error must not lose the
    // fact that the file was absent.
    try {
        block_on(harden_bash_history(dir / "missing"));
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to read " + (dir / "missing"));
        EXPECT_EQ(e.kind(), ErrorKind::not_found);
    }
}

ZERUN_SANDBOX_TEST(ShellSandbox, BashSeesTheListOnTheStockFile)
{
    setup_test::spit("/etc/bash.bashrc", setup_test::slurp(std::string(ZERUN_TEST_SOURCE_DIR) +
                                                           "/fixtures/setup/bash.bashrc.debian12"));
    // Called without a path, so this also checks that the default is the file written just above.
    block_on(harden_bash_history());
    auto syntax = zerun_test::run_host("bash -n /etc/bash.bashrc");
    EXPECT_EQ(syntax.status, 0) << syntax.err;
    // The shell must be interactive to read /etc/bash.bashrc. Standard error is dropped because
    // bash -i complains when it has no terminal.
    auto r = zerun_test::run_host("HOME=/tmp bash -i -c 'printf %s \"$HISTIGNORE\"; export -p | grep -c HISTIGNORE' 2>/dev/null");
    // The final 1 is not part of the list: printf writes no newline, so the count from grep
    // follows directly and shows that the variable is exported.
    EXPECT_EQ(r.out, "ls:cd ..:..:exit:z_database:z_delServer:z_domain:z_download1\n");
}
