/*
 * Builds a CLI11 command tree, parses the arguments against it and returns either a text with an
 * exit status or a command name with its ArgMatches. parse_command_line asks branch_for which
 * single command the words name, builds that branch or else the whole tree, and passes it to
 * parse_command_line_against. There some mistakes are answered before the parser runs and `help`
 * commands after it, and collect copies the options out of the tree. ArgMatches owns its strings
 * and its nested matches, so a result stays valid once the tree is gone.
 */
#include "cli/mod.hpp"

#include <algorithm>
#include <cctype>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "manager/downloader/url.hpp"
#include "tools/text.hpp"

namespace zerun_server::cli {

// ---- ArgMatches -------------------------------------------------------------------------------

ArgMatches::ArgMatches(const ArgMatches& other)
    : values_(other.values_), numbers_(other.numbers_), flags_(other.flags_), sub_name_(other.sub_name_),
      sub_(other.sub_ ? std::make_unique<ArgMatches>(*other.sub_) : nullptr)
{
}

ArgMatches& ArgMatches::operator=(const ArgMatches& other)
{
    if (this != &other) {
        // The copy is complete before anything here changes, so a failed allocation leaves this
        // object as it was. It also makes assigning from one's own nested matches work, since
        // those are destroyed by the move.
        ArgMatches copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::optional<std::string> ArgMatches::get_one(std::string_view id) const
{
    auto it = values_.find(id);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> ArgMatches::get_u64(std::string_view id) const
{
    auto it = numbers_.find(id);
    if (it == numbers_.end())
        return std::nullopt;
    return it->second;
}

bool ArgMatches::operator==(const ArgMatches& other) const
{
    // Comparing the negated pointers tests whether both sides have a subcommand or both lack one.
    // Past this point the two can be dereferenced together.
    if (values_ != other.values_ || numbers_ != other.numbers_ || flags_ != other.flags_ ||
        sub_name_ != other.sub_name_ || !sub_ != !other.sub_)
        return false;
    return !sub_ || *sub_ == *other.sub_;
}

bool ArgMatches::get_flag(std::string_view id) const { return flags_.find(id) != flags_.end(); }

std::optional<std::pair<std::string_view, const ArgMatches*>> ArgMatches::subcommand() const
{
    if (!sub_)
        return std::nullopt;
    // Both halves of the pair point into this object: they become invalid when it is destroyed or
    // when set_subcommand replaces the nested matches.
    return std::pair<std::string_view, const ArgMatches*>(sub_name_, sub_.get());
}

ArgMatches& ArgMatches::set(std::string id, std::string value)
{
    values_[std::move(id)] = std::move(value);
    return *this;
}

ArgMatches& ArgMatches::set_u64(std::string id, std::uint64_t value)
{
    numbers_[std::move(id)] = value;
    return *this;
}

ArgMatches& ArgMatches::set_flag(std::string id, bool value)
{
    // Only set flags are stored. Clearing one removes its name, so a flag set to false and one
    // never mentioned compare equal and read the same.
    if (value)
        flags_.insert(std::move(id));
    else
        flags_.erase(id);
    return *this;
}

ArgMatches& ArgMatches::set_subcommand(std::string name, ArgMatches args)
{
    sub_name_ = std::move(name);
    // A level holds one subcommand at most; a second call replaces the name and the matches of the
    // first.
    sub_ = std::make_unique<ArgMatches>(std::move(args));
    return *this;
}

// ---- the tree ---------------------------------------------------------------------------------

namespace {

// add_help_command, branch_for and help_request all rely on this one name: the first defines the
// command, the other two recognize it.
constexpr std::string_view HELP_COMMAND = "help";
constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given subcommand(s)";

std::string placeholder(std::string_view id)
{
    // "username" becomes "<USERNAME>". The cast to unsigned char is needed because toupper is
    // undefined for negative char values.
    std::string out = "<";
    for (char c : id)
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += '>';
    return out;
}

CLI::Option* text_option(CLI::App* app, const std::string& names, std::string_view id, const std::string& help,
                         std::string value_name = {})
{
    // No variable is bound to the option; collect reads its value from the parsed tree afterwards.
    // An explicit value name replaces the one made from the id, so --manager shows <FILE> and not
    // <MANAGER>.
    auto* opt = app->add_option(names, help);
    opt->type_name(value_name.empty() ? placeholder(id) : "<" + value_name + ">");
    return opt;
}

CLI::Option* flag(CLI::App* app, const std::string& names, const std::string& help)
{
    return app->add_flag(names)->description(help);
}

void add_help_command(CLI::App* app)
{
    // The callback does nothing: help_request reads the words after parsing. A vector is taken so
    // that several names can follow, as in `help firewall show`.
    auto* help = app->add_subcommand(std::string(HELP_COMMAND), std::string(HELP_ABOUT));
    help->add_option_function<std::vector<std::string>>(
            "command", [](const std::vector<std::string>&) {}, "The subcommand whose help to print")
        ->type_name("<COMMAND>");
}

CLI::App* group(CLI::App* parent, const std::string& name, const std::string& about)
{
    auto* app = parent->add_subcommand(name, about);
    // Besides making the parser insist on a subcommand, this minimum is what mistyped_command
    // tests to tell a group from a command that takes arguments.
    app->require_subcommand(1);
    return app;
}

} // namespace

CLI::Option* ipv4_arg(CLI::App* app, const std::string& help) { return flag(app, "-4,--ipv4", help); }
CLI::Option* ipv6_arg(CLI::App* app, const std::string& help) { return flag(app, "-6,--ipv6", help); }

namespace {

void family_flags(CLI::App* app, const std::string& v4_help, const std::string& v6_help)
{
    auto* v4 = ipv4_arg(app, v4_help);
    auto* v6 = ipv6_arg(app, v6_help);
    // With the exclusion, giving -4 and -6 together is a usage error, so no handler has to choose
    // between them.
    v4->excludes(v6);
    v6->excludes(v4);
}

} // namespace

std::string manager_host_for_help() { return manager::downloader::manager_host(); }

// Gives the number, or the reason for refusing it as text. The --lines validator and collect both
// use it, so what is accepted and what is stored follow the same rule: "+007" loses its sign, then
// its zeros, and gives 7.
std::variant<std::uint64_t, std::string> parse_lines_value(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // An empty text and a lone "+" end here because no digit is left; "-5", "1k" and "++5" end
    // here for their other characters. The message quotes the text as typed, sign included.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fmt::format("invalid digit found in string '{}'", text);
    // Leading zeros are plain decimal; strip them so a long zero run cannot overflow the count.
    size_t first = digits.find_first_not_of('0');
    // A text of zeros alone has no first nonzero digit and is kept as a single "0", which gives
    // the value 0.
    digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    std::uint64_t value = 0;
    // UINT64_MAX has 20 digits, so a number that long counts as out of range without being added
    // up. Any number of 19 digits fits.
    bool overflow = digits.size() > 19;
    if (!overflow) {
        for (char c : digits) {
            std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Tests value * 10 + d <= UINT64_MAX without computing the left side, which could wrap
            // around.
            if (value > (UINT64_MAX - d) / 10) {
                overflow = true;
                break;
            }
            value = value * 10 + d;
        }
    }
    // There is no usable number to print in this case, so the message shows the digits themselves,
    // without sign and leading zeros.
    if (overflow)
        return fmt::format("{} is not in 0..={}", digits, TRIM_MAX_LINES);
    if (value > TRIM_MAX_LINES)
        return fmt::format("{} is not in 0..={}", value, TRIM_MAX_LINES);
    return value;
}

std::unique_ptr<CLI::App> build_cli() { return build_cli({}); }

// An empty name builds every command. Otherwise it is a path such as "firewall show", and only
// that command and the group above it are added.
std::unique_ptr<CLI::App> build_cli(std::string_view only)
{
    // A command or group is built when the whole tree is asked for, or when it lies on the path
    // of the one command asked for.
    const auto wanted = [only](std::string_view path) {
        // For "firewall show" this accepts "firewall" and "firewall show" but not "firewall
        // update". The blank must follow directly, so a name that is merely the beginning of
        // another does not match. The index is in range because equal strings were accepted before
        // it.
        return only.empty() || only == path || (only.starts_with(path) && only[path.size()] == ' ');
    };
    // The `help` commands exist in the whole tree alone. That is enough because branch_for asks
    // for the whole tree as soon as one of the words is `help`.
    const bool whole = only.empty();
    auto root = std::make_unique<CLI::App>(std::string(ABOUT), "zerun-server");
    root->set_version_flag("-V,--version", fmt::format("zerun-server {}", VERSION), "Print version");
    root->set_help_flag("-h,--help", "Print help");
    // Exactly one command per run: with a higher maximum the parser would look for a second
    // command among the words of the first (a log message "firewall" would become a command).
    root->require_subcommand(1);
    root->fallthrough(false);

    if (wanted("service"))
        root->add_subcommand("service", "Starts the Zerun server as a background service (Unix domain socket)");

    if (wanted("credentials")) {
        auto* credentials = group(root.get(), "credentials", "Manage stored login credentials");
        if (wanted("credentials set")) {
            auto* set = credentials->add_subcommand("set", "Store legacy manager login credentials");
            text_option(set, "-u,--username", "username", "Manager username")->required();
            text_option(set, "-p,--password", "password", "Manager password (prompted if omitted)");
            // default_str supplies the text shown in the help and does not count as a given value.
            // collect falls back to it, so without --name the matches still hold "legacy_manager".
            text_option(set, "--name", "name", "Credential entry name")->default_str("legacy_manager");
        }
        if (wanted("credentials clear")) {
            auto* clear = credentials->add_subcommand("clear", "Remove stored login credentials");
            text_option(clear, "--name", "name", "Credential entry name")->default_str("legacy_manager");
        }
        if (whole)
            add_help_command(credentials);
    }

    if (wanted("update")) {
        auto* update = root->add_subcommand("update", "Updates the system");
        text_option(update, "--manager", "manager", "Update a specific file from the manager", "FILE");
        flag(update, "--zerun", "Update all files from the zerun manager");
    }

    if (wanted("download")) {
        auto* download =
            root->add_subcommand("download", "Download a file via the Zerun service (optionally with manager login)");
        text_option(download, "--url", "url", "Source URL of the file to download")->required();
        text_option(download, "--path", "path",
                    "Destination path for the download. Relative paths resolve against the current directory. When "
                    "omitted it defaults to <cwd>/<file-from-URL>. Paths must be under /srv/zerun, /tmp, or /var/tmp.");
        flag(download, "--login",
             fmt::format("Download with embedded manager login (restricted to {})", manager_host_for_help()));
    }

    if (wanted("trim")) {
        auto* trim = root->add_subcommand("trim", "Trim a file (e.g. log) via the service API");
        text_option(trim, "--file", "file", "Path to the file")->required();
        text_option(trim, "--lines", "lines",
                    fmt::format("Number of lines to keep. Defaults to {}. Maximum {}", TRIM_DEFAULT_LINES, TRIM_MAX_LINES),
                    "LINES")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    // This check runs during parsing, so a bad count ends as a usage error before
                    // collect sees it.
                    auto parsed = parse_lines_value(value);
                    if (auto* reason = std::get_if<std::string>(&parsed))
                        return fmt::format("invalid value '{}' for '--lines <LINES>': {}", value, *reason);
                    // An empty string tells CLI11 that the value is accepted.
                    return {};
                },
                "", "lines"));
    }

    if (wanted("log")) {
        auto* log = root->add_subcommand("log", "Insert a custom log entry");
        // Names without dashes are positionals, filled in the order they are added: level first,
        // then message. The level is not checked against the list in its help text.
        text_option(log, "level", "level", "Log level: critical, error, warning, info")->required();
        text_option(log, "-c,--caller", "caller", "Caller identifier");
        text_option(log, "message", "message", "The log message")->required();
    }

    if (wanted("firewall")) {
        auto* firewall = group(root.get(), "firewall", "Manage the Zerun firewall");
        if (wanted("firewall update"))
            firewall->add_subcommand("update", "Refresh the firewall blocklist");
        if (wanted("firewall show")) {
            auto* show = firewall->add_subcommand(
                "show", "Display the current firewall configuration without the blocklist and GeoIP chains");
            family_flags(show, "Show only IPv4 firewall rules (default when neither --ipv4 nor --ipv6 is set)",
                         "Show only IPv6 firewall rules");
        }
        if (wanted("firewall blocklist")) {
            auto* blocklist = firewall->add_subcommand("blocklist", "Display blocklist chain entries");
            family_flags(blocklist, "Show only IPv4 blocklist entries (default when neither --ipv4 nor --ipv6 is set)",
                         "Show only IPv6 blocklist entries");
        }
        if (wanted("firewall geoip")) {
            auto* geoip = firewall->add_subcommand("geoip", "Display GeoIP chain entries");
            family_flags(geoip, "Show only IPv4 GeoIP entries (default when neither --ipv4 nor --ipv6 is set)",
                         "Show only IPv6 GeoIP entries");
        }
        if (whole)
            add_help_command(firewall);
    }

    if (wanted("setup")) {
        auto* setup = root->add_subcommand(
            "setup", "Configure network, install packages, and configure services on Debian 12 and Debian 13");
        // The check covers a section that was typed. With none given, collect stores "all" from
        // the default text.
        text_option(setup, "section", "section", "Setup section to run", "SECTION")
            ->default_str("all")
            ->check(CLI::IsMember({"all", "network", "packages", "config"}));
    }

    if (whole)
        add_help_command(root.get());
    return root;
}

// ---- parsing ----------------------------------------------------------------------------------

namespace {

ParseExit usage_error(std::string_view message)
{
    // Status 2 and standard error mark a wrong command line, as opposed to status 0 and standard
    // output for help that was asked for.
    return ParseExit{2, fmt::format("error: {}\n\nFor more information, try '--help'.\n", message), true};
}

// The identifier of an argument: its long name, or the name of a positional.
std::string identifier(const CLI::Option* opt)
{
    // "-4,--ipv4" gives "ipv4" and "-u,--username" gives "username", the names that handlers look
    // up in ArgMatches. An option added without a long form would be stored under its other name.
    if (!opt->get_lnames().empty())
        return opt->get_lnames().front();
    return opt->get_name();
}

// Copies one level of the parsed tree and calls itself for the chosen subcommand. `firewall show
// -6` gives matches that hold nothing but the subcommand "show", whose own matches have the flag
// ipv6 set.
ArgMatches collect(const CLI::App* app)
{
    ArgMatches m;
    for (const CLI::Option* opt : app->get_options()) {
        if (opt == app->get_help_ptr() || opt == app->get_version_ptr())
            continue;
        std::string id = identifier(opt);
        // An option that accepts no values is a flag; whether it appeared is all there is to
        // store.
        if (opt->get_expected_max() == 0) {
            m.set_flag(id, opt->count() > 0);
            continue;
        }
        if (opt->count() > 0 && !opt->results().empty()) {
            const std::string& value = opt->results().front();
            // The line count goes to the numbers and has to be read with get_u64; get_one does not
            // find it.
            if (id == "lines") {
                auto parsed = parse_lines_value(value);
                if (auto* n = std::get_if<std::uint64_t>(&parsed))
                    m.set_u64(id, *n);
            } else {
                m.set(id, value);
            }
        } else if (!opt->get_default_str().empty()) {
            // An option that is absent and has no default leaves no entry, so its getter returns
            // nullopt and the handler can tell that it was omitted.
            m.set(id, opt->get_default_str());
        }
    }
    // Without a filter this returns the subcommands chosen by the parse, not all that are defined.
    // The limit of one per level makes the first the whole answer.
    auto subs = app->get_subcommands();
    if (!subs.empty())
        m.set_subcommand(subs.front()->get_name(), collect(subs.front()));
    return m;
}

const CLI::App* find_sub(const CLI::App* app, std::string_view name)
{
    // The filter that accepts everything makes CLI11 list the defined subcommands, so this also
    // works before parsing.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == name)
            return sub;
    return nullptr;
}

// The help of a command, its usage line naming the whole command path.
std::string help_of(const CLI::App* app, const std::string& parent_path)
{
    // Straight to the formatter: App::help would show the help of a chosen subcommand instead.
    std::string name = parent_path.empty() ? app->get_name() : parent_path + " " + app->get_name();
    return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
}

// "help NAME..." below the given command: the help of the named command on standard output.
ParseExit help_for(const CLI::App* start, std::string path, const std::vector<std::string>& names)
{
    const CLI::App* target = start;
    std::string parent;
    for (const auto& name : names) {
        // `help` names a subcommand like any other: "help help" is the help of `help` itself.
        const CLI::App* next = find_sub(target, name);
        if (!next)
            return usage_error(fmt::format("unrecognized subcommand '{}'", name));
        // parent trails path by one name because help_of appends the target's own name. For `help
        // firewall show` the loop ends with parent "zerun-server firewall" and target `show`.
        parent = path;
        path += " " + name;
        target = next;
    }
    if (target == start) {
        // Without names the help is that of start itself, whose name already ends the path. It is
        // cut off so that it does not appear twice: "zerun-server firewall" leaves "zerun-server",
        // and "zerun-server" alone leaves an empty parent.
        auto cut = path.rfind(' ');
        parent = cut == std::string::npos ? std::string() : path.substr(0, cut);
    }
    return ParseExit{0, help_of(target, parent), false};
}

// Where a command needs a subcommand, the next word must name one: a word that does not is a
// mistyped subcommand, an option there is one the command does not have. The parser itself would
// only say that a subcommand is required. Help and version requests are left to the parser.
std::optional<ParseExit> mistyped_command(const CLI::App* root, const std::vector<std::string>& argv)
{
    const CLI::App* current = root;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        // `firewall shw` is judged at `firewall`, which needs a subcommand. In `trim shw` the walk
        // has reached a leaf, so the word is left alone.
        if (current->get_require_subcommand_min() == 0)
            return std::nullopt; // the leaf's own arguments are the parser's
        const std::string& word = argv[i];
        if (const CLI::App* next = find_sub(current, word)) {
            current = next;
            continue;
        }
        // The version flag is defined on the root alone, so `firewall -V` is reported as an
        // unexpected argument.
        if (word == "-h" || word == "--help" || (current == root && (word == "-V" || word == "--version")))
            return std::nullopt;
        if (!word.empty() && word.front() == '-')
            return usage_error(fmt::format("unexpected argument '{}' found", word));
        return usage_error(fmt::format("unrecognized subcommand '{}'", word));
    }
    // The words ran out at a group or right at a command's name; the parser decides whether
    // something is missing.
    return std::nullopt;
}

// Follows the chosen subcommands of a finished parse until it meets `help` or a leaf. `firewall
// help show` is found one level down, so its names are looked up below `firewall` and the path
// starts with "zerun-server firewall".
std::optional<ParseExit> help_request(const CLI::App* app, const std::string& path)
{
    auto subs = app->get_subcommands();
    if (subs.empty())
        return std::nullopt;
    const CLI::App* sub = subs.front();
    if (sub->get_name() == HELP_COMMAND) {
        std::vector<std::string> names;
        if (const CLI::Option* opt = sub->get_option_no_throw("command"))
            names = opt->results();
        return help_for(app, path, names);
    }
    return help_request(sub, path + " " + sub->get_name());
}

} // namespace

std::string branch_for(const std::vector<std::string>& argv)
{
    // An empty result asks build_cli for the whole tree, which suits every command line. The
    // checks here can therefore give up freely: the cost is time, not a different outcome.
    if (argv.size() < 2)
        return {};
    const bool group = commands::is_group(argv[1]);
    if (group && argv.size() < 3)
        return {};
    // `firewall show -6` gives "firewall show", while `trim --file x` gives "trim", since `trim`
    // is no group.
    std::string path = group ? argv[1] + " " + argv[2] : argv[1];
    const auto& table = commands::table();
    // A path that is not in the table may be a typing error. The whole tree is then needed, so
    // that the words are judged against every defined name.
    if (std::none_of(table.begin(), table.end(), [&path](const commands::Command& row) { return row.path == path; }))
        return {};
    // Help and version are answered from the tree as a whole: any word that may ask for them
    // (a "help" word, a long option beginning with them, a cluster of short flags holding -h or
    // -V) takes the whole tree, whatever it turns out to be.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view word = argv[i];
        if (word == HELP_COMMAND)
            return {};
        if (word.starts_with("--")) {
            // The beginning "--h" also catches shortened or misspelled forms of --help. Among
            // short words "-6" passes, while "-6h" takes the whole tree.
            if (word.starts_with("--h") || word.starts_with("--version"))
                return {};
        } else if (word.starts_with("-") && word.find_first_of("hV") != std::string_view::npos) {
            return {};
        }
    }
    return path;
}

ParseResult parse_command_line(const std::vector<std::string>& argv)
{
    // A run of a command parses against its own branch only: building the whole tree, every
    // command with its options and texts, is most of the work of parsing.
    return parse_command_line_against(build_cli(branch_for(argv)), argv);
}

ParseResult parse_command_line_against(std::unique_ptr<CLI::App> root, const std::vector<std::string>& argv)
{
    // Comes first because later errors repeat the words in their messages. The program name at
    // index 0 is not part of the check.
    for (size_t i = 1; i < argv.size(); ++i)
        if (!tools::text::is_valid_utf8(argv[i]))
            return usage_error("invalid UTF-8 was detected in one or more arguments");
    // A command run with nothing at all shows its help, as an error: on standard error, status 2.
    if (argv.size() <= 1)
        return ParseExit{2, help_of(root.get(), ""), true};
    // A command group named alone shows its help the same way.
    if (argv.size() == 2 && commands::is_group(argv[1]))
        if (const CLI::App* group = find_sub(root.get(), argv[1]))
            return ParseExit{2, help_of(group, "zerun-server"), true};
    if (auto mistyped = mistyped_command(root.get(), argv))
        return *mistyped;

    // CLI11 takes the words of a vector from its back, so they are passed in reverse and without
    // the program name: `zerun-server log info hi` becomes "hi", "info", "log". Dropping the last
    // reversed element needs a non-empty argv, which the size check above ensures.
    std::vector<std::string> args(argv.rbegin(), argv.rend() - 1);
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError. Their
        // handlers must stay above the one for ParseError, or a request for help would end as a
        // usage error with status 2.
        root->parse(std::move(args));
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, root->help(), false};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, root->help("", CLI::AppFormatMode::All), false};
    } catch (const CLI::CallForVersion& e) {
        return ParseExit{0, std::string(e.what()) + "\n", false};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }
    // To the parser `help` is an ordinary command that succeeds, so it has to be picked out here
    // before it is returned as one to run.
    if (auto help = help_request(root.get(), "zerun-server"))
        return *help;
    auto subs = root->get_subcommands();
    if (subs.empty())
        return ParseExit{2, help_of(root.get(), ""), true};
    // The name is the outermost one; for `firewall show` it is "firewall", and "show" is found as
    // the subcommand inside the matches.
    return ParsedCommand{subs.front()->get_name(), collect(subs.front())};
}

ParseResult parse_command_line(int argc, const char* const* argv)
{
    // The program name is kept at index 0, because the functions above count the user's words from
    // 1.
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    return parse_command_line(args);
}

} // namespace zerun_server::cli
