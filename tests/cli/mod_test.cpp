// The command tree: what each command line parses into, and how the process ends otherwise.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/mod.hpp"

using namespace zerun_server::cli;

namespace {

// parse_command_line expects the program name as the first word, as in a real argv, so it is added
// here and the tables list only what follows it.
ParseResult parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "zerun-server");
    return parse_command_line(args);
}

// Gives the parsed command, or records a test failure and gives an empty one. The reference points
// into the result passed in, so callers keep that result in a local variable for as long as they
// use the command.
const ParsedCommand& ok(const ParseResult& r)
{
    if (auto* e = std::get_if<ParseExit>(&r))
        ADD_FAILURE() << "parse ended with status " << e->status << ": " << e->text;
    // The failure above does not end the test, so something valid must still be returned; a static
    // object outlives the call.
    static ParsedCommand empty;
    auto* c = std::get_if<ParsedCommand>(&r);
    return c ? *c : empty;
}

} // namespace

// Each of these command lines ends the process instead of giving a command to run. The table pins
// the exit status, the stream and a telling part of the text.
TEST(CommandTree, EndsOfTheProcessWithStatusAndStream)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        bool to_stderr;
        std::string contains;
    };
    // In these rows status 0 goes with standard output and 2 with standard error. Help that was
    // asked for, as in "help" alone, is a success, while the same text shown because no subcommand
    // was given is an error. A --lines value too large for 64 bits is still reported as out of
    // range, just as 100001 is.
    const std::vector<Case> cases = {
        {{}, 2, true, "Zerun-Server management software"},
        {{"credentials"}, 2, true, "Manage stored login credentials"},
        {{"firewall"}, 2, true, "Manage the Zerun firewall"},
        {{"--help"}, 0, false, "Usage: zerun-server"},
        {{"-h"}, 0, false, "Subcommands:"},
        {{"help"}, 0, false, "Zerun-Server management software"},
        {{"help", "firewall", "show"}, 0, false, "Usage: zerun-server firewall show"},
        {{"firewall", "help", "geoip"}, 0, false, "Display GeoIP chain entries"},
        {{"credentials", "help"}, 0, false, "Usage: zerun-server credentials"},
        {{"trim", "--help"}, 0, false, "Number of lines to keep. Defaults to 10000. Maximum 100000\n"},
        {{"--version"}, 0, false, "zerun-server 0.7.10\n"},
        {{"-V"}, 0, false, "zerun-server 0.7.10\n"},
        {{"help", "nothing"}, 2, true, "unrecognized subcommand 'nothing'"},
        // `help` is itself one of the subcommands it can name.
        {{"help", "help"}, 0, false, "Usage: zerun-server help"},
        {{"firewall", "help", "help"}, 0, false, "Usage: zerun-server firewall help"},
        {{"help", "credentials", "help"}, 0, false, "Usage: zerun-server credentials help"},
        {{"help", "help", "trim"}, 2, true, "unrecognized subcommand 'trim'"},
        {{"service", "--version"}, 2, true, "--version"},
        {{"nosuch"}, 2, true, "error: unrecognized subcommand 'nosuch'\n"},
        {{"firewall", "shwo", "-6"}, 2, true, "error: unrecognized subcommand 'shwo'\n"},
        {{"--verbose", "service"}, 2, true, "error: unexpected argument '--verbose' found\n"},
        {{"firewall", "-6", "show"}, 2, true, "error: unexpected argument '-6' found\n"},
        {{"firewall", "-h"}, 0, false, "Usage: zerun-server firewall"},
        {{"credentials", "set"}, 2, true, "--username is required"},
        {{"credentials", "--name", "x"}, 2, true, "error: unexpected argument '--name' found\n"},
        {{"trim", "--file", "/tmp/x", "--lines", "100001"}, 2, true, "100001 is not in 0..=100000"},
        {{"trim", "--file", "/tmp/x", "--lines", "-1"}, 2, true, "error:"},
        {{"trim", "--file", "/tmp/x", "--lines", "0x10"}, 2, true, "error:"},
        {{"trim", "--file", "/tmp/x", "--lines", " 7"}, 2, true, "error:"},
        {{"trim", "--file", "/tmp/x", "--lines", ""}, 2, true, "error:"},
        {{"trim", "--file", "/tmp/x", "--lines", "99999999999999999999999"}, 2, true, "is not in 0..=100000"},
        {{"trim"}, 2, true, "--file is required"},
        {{"setup", "Network"}, 2, true, "error:"},
        {{"firewall", "show", "-4", "-6"}, 2, true, "excludes"},
        {{"firewall", "show", "-46"}, 2, true, "excludes"},
        {{"log", "info"}, 2, true, "message is required"},
        {{"log", "info", "one", "two"}, 2, true, "error:"},
        {{"download"}, 2, true, "--url is required"},
        {{"firewall", "update", "--ipv4"}, 2, true, "error:"},
        {{"log", "info", std::string("bad \xff byte")}, 2, true, "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = parse(c.args);
        auto* e = std::get_if<ParseExit>(&r);
        // Fatal on purpose, because the pointer is read in the next lines.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->status, c.status);
        EXPECT_EQ(e->to_stderr, c.to_stderr);
        EXPECT_NE(e->text.find(c.contains), std::string::npos) << e->text;
    }
}

// A command parses against its own branch of the tree; whatever the words, the outcome (the
// values read, or the text, stream and status the process ends with) is that of the whole tree.
TEST(CommandTree, OneBranchParsesAsTheWholeTree)
{
    // The flag matters because equal results alone would not show which of the two ways a line was
    // parsed.
    struct Case {
        std::vector<std::string> args;
        bool own_branch; // parsed against its branch alone, not the whole tree
    };
    // A wrong line can still belong to a branch: "firewall show -4 -6" fails, but within its own
    // branch. The whole tree is needed when the words do not lead to a complete command, as with
    // "firewall" alone or "shwo", or when a help or version word appears anywhere, even as the
    // message in "log info help" or as the value in "trim --file -h".
    const std::vector<Case> cases = {
        {{"service"}, true},
        {{"service", "extra"}, true},
        {{"service", "--verbose"}, true},
        {{"credentials", "set", "-u", "admin"}, true},
        {{"credentials", "set"}, true},
        {{"credentials", "set", "-u", "a", "-p", "b", "--name", "x"}, true},
        {{"credentials", "clear", "--name", "x", "extra"}, true},
        {{"credentials", "clear", "set"}, true},
        {{"update"}, true},
        {{"update", "--manager", "/usr/bin/z_tool", "--zerun"}, true},
        {{"update", "--manager"}, true},
        {{"download", "--url", "https://x/y", "--login", "--path", "/tmp/y"}, true},
        {{"download", "--url", "https://x/y", "--url", "https://x/z"}, true},
        {{"download"}, true},
        {{"trim", "--file", "/tmp/x", "--lines", "100001"}, true},
        {{"trim", "--file", "/tmp/x", "--lines", "+5"}, true},
        {{"trim", "--lines", "0x10"}, true},
        {{"log", "info", "message"}, true},
        {{"log", "warning", "-c", "cron", "firewall"}, true},
        {{"log", "info", "firewall", "show"}, true},
        {{"log", "info"}, true},
        {{"log", "info", "--", "-x"}, true},
        {{"firewall", "show"}, true},
        {{"firewall", "show", "-6"}, true},
        {{"firewall", "show", "-4", "-6"}, true},
        {{"firewall", "show", "-46"}, true},
        {{"firewall", "show", "--ipv6", "--ipv6"}, true},
        {{"firewall", "show", "update"}, true},
        {{"firewall", "show", "blocklist"}, true},
        {{"firewall", "show", "service"}, true},
        {{"firewall", "show", "--bogus"}, true},
        {{"firewall", "blocklist", "-6"}, true},
        {{"firewall", "geoip", "--ipv4"}, true},
        {{"firewall", "update", "--ipv4"}, true},
        {{"firewall", "update", "show"}, true},
        {{"setup"}, true},
        {{"setup", "packages"}, true},
        {{"setup", "Network"}, true},
        {{"setup", "network", "config"}, true},
        // Help, version and whatever might ask for them: the whole tree.
        {{"firewall", "show", "--help"}, false},
        {{"firewall", "show", "-4h"}, false},
        {{"firewall", "show", "help"}, false},
        {{"log", "info", "help"}, false},
        {{"service", "--version"}, false},
        {{"service", "-V"}, false},
        {{"trim", "--file", "-h"}, false},
        {{"firewall"}, false},
        {{"firewall", "shwo", "-6"}, false},
        {{"firewall", "-6", "show"}, false},
        {{"nosuch"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), "zerun-server");
        // An empty answer from branch_for means that the line is left to the whole tree.
        EXPECT_EQ(!branch_for(argv).empty(), c.own_branch);
        ParseResult branch = parse_command_line(argv);
        // The reference result: a complete tree, built anew for each case, parses the same words
        // without the choice of a branch.
        ParseResult whole = parse_command_line_against(build_cli(), argv);
        // Both results must hold the same kind of outcome before they are compared, as std::get
        // below throws on the other kind.
        ASSERT_EQ(branch.index(), whole.index());
        if (auto* w = std::get_if<ParseExit>(&whole)) {
            const auto& b = std::get<ParseExit>(branch);
            EXPECT_EQ(b.text, w->text);
            EXPECT_EQ(b.status, w->status);
            EXPECT_EQ(b.to_stderr, w->to_stderr);
        } else {
            const auto& b = std::get<ParsedCommand>(branch);
            EXPECT_EQ(b.name, std::get<ParsedCommand>(whole).name);
            EXPECT_TRUE(b.args == std::get<ParsedCommand>(whole).args);
        }
    }
}

// The order is part of the contract, not only the presence of each name.
TEST(CommandTree, RootHelpListsTheCommandsInOrder)
{
    auto r = parse({"--help"});
    const std::string& help = std::get<ParseExit>(r).text;
    std::vector<std::string> order = {"service", "credentials", "update", "download", "trim", "log", "firewall", "setup",
                                      "help"};
    // The search starts at the heading, so that a command name in the text above it cannot count
    // as an entry.
    size_t at = help.find("Subcommands:");
    ASSERT_NE(at, std::string::npos);
    for (const auto& name : order) {
        // The line break, the two spaces and the space after the name tie the match to the start
        // of an entry, so "log" inside a description is not taken for the command. Each search
        // starts where the last one matched, which makes a name listed too early fail.
        size_t next = help.find("\n  " + name + " ", at);
        ASSERT_NE(next, std::string::npos) << name;
        at = next;
    }
}

// Each block reads one parsed command through the same accessors. A value left out shows up in one
// of two ways: as a default filled in by the parser, or as an empty optional that leaves the
// decision to the caller.
TEST(CommandTree, ParsedValuesAndDefaults)
{
    {
        auto r = parse({"credentials", "set", "-u", "admin"});
        const auto& c = ok(r);
        EXPECT_EQ(c.name, "credentials");
        auto sub = c.args.subcommand();
        // A missing subcommand would make the reads through sub invalid, so the test stops here.
        ASSERT_TRUE(sub);
        EXPECT_EQ(sub->first, "set");
        EXPECT_EQ(sub->second->get_one("username"), "admin");
        // The name was not given, so this is the parser's default; the password below has none and
        // stays empty.
        EXPECT_EQ(sub->second->get_one("name"), "legacy_manager");
        EXPECT_FALSE(sub->second->get_one("password"));
    }
    {
        auto r = parse({"trim", "--file", "/var/log/x"});
        const auto& c = ok(r);
        EXPECT_EQ(c.args.get_one("file"), "/var/log/x");
        EXPECT_FALSE(c.args.get_u64("lines")); // the handler applies the default
    }
    struct Lines {
        std::string text;
        std::uint64_t value;
    };
    // Leading zeros do not switch to octal: "010" is 10, not 8. One plus sign is accepted, and
    // both ends of the range, 0 and 100000, are valid.
    for (const Lines& l : std::vector<Lines>{{"0", 0}, {"100000", 100000}, {"+5", 5}, {"010", 10}, {"0000", 0}}) {
        auto r = parse({"trim", "--file", "/tmp/x", "--lines", l.text});
        EXPECT_EQ(ok(r).args.get_u64("lines"), l.value) << l.text;
    }
    {
        auto r = parse({"setup"});
        // Without a section the parser itself supplies "all", unlike the line count of trim, which
        // stays unset.
        EXPECT_EQ(ok(r).args.get_one("section"), "all");
    }
    {
        auto r = parse({"setup", "packages"});
        EXPECT_EQ(ok(r).args.get_one("section"), "packages");
    }
    {
        // The message stays a message even when it is the name of a command.
        auto r = parse({"log", "warning", "-c", "cron", "firewall"});
        const auto& c = ok(r);
        EXPECT_EQ(c.name, "log");
        EXPECT_EQ(c.args.get_one("level"), "warning");
        EXPECT_EQ(c.args.get_one("message"), "firewall");
        EXPECT_EQ(c.args.get_one("caller"), "cron");
        // "firewall" was consumed as the message, so no subcommand may be reported beside it.
        EXPECT_FALSE(c.args.subcommand());
    }
    {
        auto r = parse({"log", "info", "two words"});
        EXPECT_EQ(ok(r).args.get_one("message"), "two words");
        // The caller stays unset at this stage; no default name is filled in by the parser.
        EXPECT_FALSE(ok(r).args.get_one("caller"));
    }
    {
        auto r = parse({"update", "--manager", "/usr/bin/z_tool", "--zerun"});
        const auto& c = ok(r);
        EXPECT_EQ(c.args.get_one("manager"), "/usr/bin/z_tool");
        EXPECT_TRUE(c.args.get_flag("zerun"));
    }
    {
        auto r = parse({"firewall", "show"});
        auto sub = ok(r).args.subcommand();
        ASSERT_TRUE(sub);
        // Neither address family is preselected: a flag that was not given reads as false, and so
        // both can be false at once.
        EXPECT_FALSE(sub->second->get_flag("ipv4"));
        EXPECT_FALSE(sub->second->get_flag("ipv6"));
    }
    {
        auto r = parse({"firewall", "blocklist", "-6"});
        auto sub = ok(r).args.subcommand();
        ASSERT_TRUE(sub);
        EXPECT_EQ(sub->first, "blocklist");
        EXPECT_TRUE(sub->second->get_flag("ipv6"));
    }
    {
        auto r = parse({"download", "--url", "https://x/y", "--login", "--path", "/tmp/y"});
        const auto& c = ok(r);
        EXPECT_TRUE(c.args.get_flag("login"));
        EXPECT_EQ(c.args.get_one("path"), "/tmp/y");
    }
}

TEST(CommandTree, LinesValueRule)
{
    // The result is either the number or the text of the complaint, so the type held by the
    // variant tells success from failure.
    EXPECT_EQ(std::get<std::uint64_t>(parse_lines_value("+100000")), 100000u);
    EXPECT_EQ(std::get<std::string>(parse_lines_value("100001")), "100001 is not in 0..=100000");
    // Only ASCII digits after at most one plus sign are accepted. This rules out a second sign,
    // exponents, base prefixes and spaces on either side, but also "-0", although its value would
    // be in range, and the last entry, a digit from another script.
    for (const char* bad : {"", "+", "++1", "1e3", "0x1", "0o7", " 1", "1 ", "-0", "١"})
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_lines_value(bad))) << bad;
}

TEST(CommandTree, LoginHelpNamesTheManagementHost)
{
    auto r = parse({"download", "--help"});
    // The host is taken from the same function as the program uses, so the test holds whatever
    // host is configured.
    EXPECT_NE(std::get<ParseExit>(r).text.find("Download with embedded manager login (restricted to " +
                                               manager_host_for_help() + ")"),
              std::string::npos);
}
