// Labels, summaries, the logger-start policy and the start and end records.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <set>

#include "cli/commands.hpp"
#include "cli/dispatch.hpp"
#include "cli/mod.hpp"
#include "config/store.hpp"
#include "tools/privilege.hpp"
#include "support/capture.hpp"

using namespace zerun_server;
using namespace zerun_server::cli;
using zerun_server::log::Level;

namespace {

// Runs the real parser on the arguments with the program name put in front. If the parser wants to
// exit instead, its text is recorded as a failure and an empty command returned, so the calling
// test goes on and reports its other checks too.
ParsedCommand parsed(std::vector<std::string> args)
{
    args.insert(args.begin(), "zerun-server");
    auto r = parse_command_line(args);
    if (auto* e = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << e->text;
        return {};
    }
    return std::get<ParsedCommand>(std::move(r));
}

} // namespace

TEST(Dispatch, LabelNamesTheSubcommandsOnly)
{
    auto a = parsed({"firewall", "show", "--ipv6"});
    EXPECT_EQ(dispatch::command_label(a.name, a.args), "firewall show");
    // "network" is a positional value of setup, not a subcommand, so it must not appear in the
    // label.
    auto b = parsed({"setup", "network"});
    EXPECT_EQ(dispatch::command_label(b.name, b.args), "setup");
    auto c = parsed({"service"});
    EXPECT_EQ(dispatch::command_label(c.name, c.args), "service");
}

// Passwords, download addresses and log messages must leave only a trace in the summary: whether a
// password was given, a fixed placeholder, or a length.
TEST(Dispatch, SummariesRedactSecrets)
{
    struct Case {
        std::vector<std::string> args;
        std::string summary;
    };
    // The length of a log message counts characters, not bytes: "h\xc3\xa4llo" has six bytes but
    // is reported as 5. The update rows fix the precedence: --manager wins even when --zerun is
    // also given, and neither means the system. The "+7" row shows that the parsed number is
    // printed, not the word typed.
    const std::vector<Case> cases = {
        {{"service"}, "mode=daemon"},
        {{"credentials", "set", "-u", "admin", "-p", "s3cret"}, "action=set name=legacy_manager password=provided"},
        {{"credentials", "set", "-u", "admin", "--name", "other"}, "action=set name=other password=prompted"},
        {{"credentials", "clear"}, "action=clear name=legacy_manager"},
        {{"update", "--manager", "/usr/bin/z_tool", "--zerun"}, "action=manager target=/usr/bin/z_tool"},
        {{"update", "--zerun"}, "action=zerun"},
        {{"update"}, "action=system"},
        {{"download", "--url", "https://u:pw@h/f?token=abc", "--path", "/tmp/f", "--login"},
         "destination=explicit login=true source_url=<redacted>"},
        {{"download", "--url", "https://h/f"}, "destination=default login=false source_url=<redacted>"},
        {{"trim", "--file", "/var/log/x"}, "file=/var/log/x lines=10000"},
        {{"trim", "--file", "/var/log/x", "--lines", "+7"}, "file=/var/log/x lines=7"},
        {{"log", "info", "h\xc3\xa4llo"}, "level=info caller=cli message_len=5"},
        {{"log", "error", "-c", "backup", "secret message"}, "level=error caller=backup message_len=14"},
        {{"firewall", "show", "-6"}, "action=show family=ipv6"},
        {{"firewall", "show", "-4"}, "action=show family=ipv4"},
        {{"firewall", "blocklist"}, "action=blocklist family=ipv4"},
        {{"firewall", "geoip", "--ipv6"}, "action=geoip family=ipv6"},
        {{"firewall", "update"}, "action=update"},
        {{"setup"}, "section=all"},
        {{"setup", "config"}, "section=config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto p = parsed(c.args);
        EXPECT_EQ(dispatch::summarize_command(p.name, p.args), c.summary);
    }
    // Fallbacks for arguments a parse always supplies, and names with no summary.
    ArgMatches empty;
    // An empty match set bypasses the parser, so the defaults seen here come from the summary code
    // itself.
    EXPECT_EQ(dispatch::summarize_command("trim", empty), "file=<missing> lines=10000");
    EXPECT_EQ(dispatch::summarize_command("log", empty), "level=<missing> caller=cli message_len=0");
    EXPECT_EQ(dispatch::summarize_command("credentials", empty), "action=help");
    EXPECT_EQ(dispatch::summarize_command("firewall", empty), "action=help");
    EXPECT_EQ(dispatch::summarize_command("credentials", ArgMatches().set_subcommand("set", ArgMatches())),
              "action=set name=legacy_manager password=prompted");
    // A name without a summary yields an empty result rather than an empty text, which lets the
    // caller skip the details record.
    EXPECT_FALSE(dispatch::summarize_command("other", empty));
}

namespace {

// Walks the command tree depth first and inserts the blank-separated path of each command without
// children, for instance "firewall show". The groups on the way add no path of their own.
void leaf_paths(const CLI::App* app, const std::string& path, std::set<std::string>& out)
{
    // Passing a filter asks CLI11 for the defined subcommands; without one it would list those
    // seen in the last parse, and here nothing has been parsed.
    auto subs = app->get_subcommands([](const CLI::App*) { return true; });
    if (subs.empty()) {
        out.insert(path);
        return;
    }
    for (const CLI::App* sub : subs)
        if (sub->get_name() != "help")
            leaf_paths(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}

} // namespace

// Every command of the tree has its row, and every row a command: a command added to one and not
// the other would parse and then fail as unknown, or never be reachable.
TEST(Dispatch, TableCoversTheCommandTree)
{
    std::set<std::string> tree;
    // The set holds copies of the names, so it does not depend on how long the tree from
    // build_cli() lives.
    leaf_paths(build_cli().get(), "", tree);
    std::set<std::string> rows;
    for (const auto& row : commands::table())
        rows.insert(std::string(row.path));
    // Comparing sets makes the order of the rows irrelevant, and a mismatch prints both sides with
    // the path that differs.
    EXPECT_EQ(rows, tree);
    EXPECT_TRUE(commands::is_group("firewall"));
    EXPECT_TRUE(commands::is_group("credentials"));
    // A group must match by its whole name, so a prefix of one is refused, and so is a command
    // that has no subcommands.
    EXPECT_FALSE(commands::is_group("fire"));
    EXPECT_FALSE(commands::is_group("update"));
    EXPECT_EQ(commands::logger_of("service"), commands::Logger::required);
    EXPECT_EQ(commands::logger_of("trim"), commands::Logger::best_effort);
}

// Fractions of a millisecond are cut off, not rounded: 1999999 ns gives 1. In the last case 86400
// s is 86400000 ms and the 2.5 ms on top add 2.
TEST(Dispatch, ElapsedMilliseconds)
{
    using namespace std::chrono;
    EXPECT_EQ(dispatch::elapsed_millis(milliseconds(1500)), 1500u);
    EXPECT_EQ(dispatch::elapsed_millis(nanoseconds(999999)), 0u);
    EXPECT_EQ(dispatch::elapsed_millis(nanoseconds(1999999)), 1u);
    EXPECT_EQ(dispatch::elapsed_millis(seconds(86400) + nanoseconds(2500000)), 86400002u);
}

TEST(Dispatch, LoggerSettingsFromTheConfiguration)
{
    using config::store::AppConfig;
    struct Case {
        std::optional<AppConfig> config;
        const char* spec;
        bool debug_format;
    };
    // The debug flag beats the configured level, so "warn" turns into "debug" and the debug format
    // is switched on.
    AppConfig debug_flag;
    debug_flag.zerun_debug = true;
    debug_flag.log_level = "warn";
    // The word alone, in whatever case, does not enable debugging: without the flag the result
    // falls back to "info" and the plain format.
    AppConfig debug_word;
    debug_word.log_level = "DeBuG";
    // A filter with module parts is passed through unchanged.
    AppConfig custom;
    custom.log_level = "warn,zerun_server::cli=debug";
    const Case cases[] = {{std::nullopt, "info", false},
                          {AppConfig{}, "info", false},
                          {debug_flag, "debug", true},
                          {debug_word, "info", false},
                          {custom, "warn,zerun_server::cli=debug", false}};
    for (const auto& c : cases) {
        // A null pointer stands for a configuration that is not there; it must give the same
        // result as a default one.
        const AppConfig* config = c.config ? &*c.config : nullptr;
        EXPECT_EQ(dispatch::choose_log_spec(config), c.spec);
        auto settings = dispatch::log_settings(config);
        EXPECT_EQ(settings.spec, c.spec);
        EXPECT_EQ(settings.debug_format, c.debug_format) << c.spec;
    }
}

// The last argument is the user id, which lets the test play root and non-root without changing
// its own identity. The counter shows whether the start function was called at all, which the
// return value alone cannot tell.
TEST(Dispatch, LoggerStartPolicy)
{
    int starts = 0;
    auto ok = [&] { ++starts; };
    // Counts before throwing, so that a failed attempt is still visible as an attempt.
    auto fail = [&] {
        ++starts;
        throw Error("Permission denied (os error 13)").context("ignored context");
    };

    // Non-root, not the service: no attempt at all.
    EXPECT_FALSE(dispatch::init_logger_or_warn("log", fail, 1000));
    EXPECT_EQ(starts, 0);

    // Root: started, or a warning on standard error and the command goes on.
    EXPECT_TRUE(dispatch::init_logger_or_warn("trim", ok, 0));
    EXPECT_EQ(starts, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dispatch::init_logger_or_warn("trim", fail, 0));
    // The warning carries the outermost message only; the inner permission error is not printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Failed to initialize logger: ignored context\n");
    EXPECT_EQ(starts, 2);

    // The service: root first, then a logger that must start.
    try {
        dispatch::init_logger_or_warn("service", ok, 1000);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), tools::privilege::ROOT_REQUIRED);
    }
    // Unchanged since the last check: the root check stopped the service before the start function
    // was called, although that function would have succeeded.
    EXPECT_EQ(starts, 2);
    // The same failure that is a mere warning for "trim" has to reach the caller for the service.
    EXPECT_THROW(dispatch::init_logger_or_warn("service", fail, 0), Error);
    EXPECT_EQ(starts, 3);
    EXPECT_TRUE(dispatch::init_logger_or_warn("service", ok, 0));
}

TEST(Dispatch, StartAndEndRecords)
{
    zerun_test::LogCapture cap;
    const auto target = dispatch::TARGET;
    dispatch::log_cli_start(true, "firewall show", std::string("action=show family=ipv4"));
    dispatch::log_cli_end(true, "firewall show", 12, nullptr);
    // Two layers, to show further down that the end record quotes the outer message and not the
    // inner cause.
    Error err = Error("inner cause").context("Outer message");
    dispatch::log_cli_end(true, "trim", 1500, &err);
    EXPECT_TRUE(cap->contains(Level::info, target, "Starting CLI command `firewall show`"));
    EXPECT_TRUE(cap->contains(Level::debug, target, "CLI command details for `firewall show`: action=show family=ipv4"));
    EXPECT_TRUE(cap->contains(Level::info, target, "CLI command `firewall show` completed in 12ms"));
    EXPECT_TRUE(cap->contains(Level::error, target, "CLI command `trim` failed after 1500ms: Outer message"));
    // The start with a summary gives two records, info and debug, and each of the two ends gives
    // one.
    EXPECT_EQ(cap->records().size(), 4u);

    cap->clear();
    dispatch::log_cli_start(true, "service", std::nullopt);
    EXPECT_EQ(cap->records().size(), 1u); // no details record without a summary
    cap->clear();
    // With the first argument false nothing may be recorded, even though a summary and an error
    // are supplied.
    dispatch::log_cli_start(false, "service", std::string("mode=daemon"));
    dispatch::log_cli_end(false, "service", 1, &err);
    EXPECT_TRUE(cap->records().empty());
}
