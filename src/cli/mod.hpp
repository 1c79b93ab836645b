#pragma once
// The command tree of zerun-server and what a parse of it gives: the chosen command with its
// arguments, read by identifier, or the way the process ends at once (help, version, usage error).
// The parser library stays inside mod.cpp; everything else sees only ArgMatches.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tools/files/trim.hpp"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace zerun_server::cli {

inline constexpr std::string_view VERSION = ZERUN_VERSION;
inline constexpr std::string_view ABOUT = "Zerun-Server management software";
// Lines a trim keeps when --lines is not given, and the most it may keep.
using tools::files::trim::TRIM_DEFAULT_LINES;
using tools::files::trim::TRIM_MAX_LINES;

// The parsed arguments of one command: values by identifier, flags, and the nested subcommand.
class ArgMatches {
public:
    ArgMatches() = default;
    ArgMatches(ArgMatches&&) noexcept = default;
    ArgMatches& operator=(ArgMatches&&) noexcept = default;
    ArgMatches(const ArgMatches& other);
    ArgMatches& operator=(const ArgMatches& other);

    std::optional<std::string> get_one(std::string_view id) const;
    std::optional<std::uint64_t> get_u64(std::string_view id) const;
    // Absent flags read as false.
    bool get_flag(std::string_view id) const;
    // The nested subcommand's name and arguments, when one was chosen.
    std::optional<std::pair<std::string_view, const ArgMatches*>> subcommand() const;
    // The same values, flags and nested subcommand.
    bool operator==(const ArgMatches& other) const;

    ArgMatches& set(std::string id, std::string value);
    ArgMatches& set_u64(std::string id, std::uint64_t value);
    ArgMatches& set_flag(std::string id, bool value = true);
    ArgMatches& set_subcommand(std::string name, ArgMatches args);

private:
    std::map<std::string, std::string, std::less<>> values_;
    std::map<std::string, std::uint64_t, std::less<>> numbers_;
    std::set<std::string, std::less<>> flags_;
    std::string sub_name_;
    std::unique_ptr<ArgMatches> sub_;
};

// A successful parse: the top-level subcommand and its arguments.
struct ParsedCommand {
    std::string name;
    ArgMatches args;
};

// A parse that ends the process: the text to print, where, and the exit status.
struct ParseExit {
    int status = 0;
    std::string text;
    bool to_stderr = false;
};

using ParseResult = std::variant<ParsedCommand, ParseExit>;

// The whole tree, ready to parse.
std::unique_ptr<CLI::App> build_cli();
// Only the root and the commands on the path of one command ("firewall show", "trim"): what a
// run of that command parses against. Built in the same way as in the whole tree.
std::unique_ptr<CLI::App> build_cli(std::string_view only);
// The command path whose own branch of the tree is enough to parse these arguments (program name
// first) exactly as the whole tree would; empty when the whole tree is needed: no command named,
// a help or version request (or anything that may be one), or an unknown name.
std::string branch_for(const std::vector<std::string>& argv);
// The address-family flags the firewall listings share: -4/--ipv4 and -6/--ipv6 (the caller
// makes them exclude each other).
CLI::Option* ipv4_arg(CLI::App* app, const std::string& help);
CLI::Option* ipv6_arg(CLI::App* app, const std::string& help);

// The management host named in the --login help and allowed for authenticated downloads.
std::string manager_host_for_help();

// Parses the arguments (program name first) against the tree. Never throws.
ParseResult parse_command_line(const std::vector<std::string>& argv);
// The same against the given tree (the whole one, or the branch of branch_for).
ParseResult parse_command_line_against(std::unique_ptr<CLI::App> root, const std::vector<std::string>& argv);
ParseResult parse_command_line(int argc, const char* const* argv);

// The value rule of --lines: optional "+" and decimal digits only, within 0..=TRIM_MAX_LINES.
// Gives the number, or the reason the value is refused.
std::variant<std::uint64_t, std::string> parse_lines_value(std::string_view text);

} // namespace zerun_server::cli
