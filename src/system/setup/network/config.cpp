/*
 * Asks for the IPv4 and IPv6 settings of the default interface, renders them as one ifupdown
 * drop-in and brings the main interfaces file in line with it. configure_network drives the work:
 * discovery supplies the current values, the dialogs and validate_static_settings turn them into
 * two IpSettings, and render_interface_stanza makes the text. The main file then goes through
 * sources_drop_in and strip_interface_stanzas, in that order, and is written back if its text
 * changed. The text functions work on strings alone; the file access sits in replace_whole,
 * other_drop_ins_for and configure_network.
 */
#include "system/setup/network/config.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair in configure_network as
// mismatched (a known false positive of that release).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/config/dialogs.hpp"
#include "system/setup/config/file_ops.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::network::config {

namespace file_ops = setup::config::file_ops;
namespace text = tools::text;

namespace {

constexpr std::string_view NETWORK_DIR = "/etc/network";

// The family of an address text in the strict forms inet_pton reads (dotted decimal without
// leading zeros, the IPv6 text forms without zone index); none for anything else.
std::optional<IpFamily> address_family(const std::string& candidate)
{
    if (candidate.find('\0') != std::string::npos)
        return std::nullopt;
    // Sixteen bytes hold an IPv6 address; an IPv4 one fills the first four. The bytes are
    // discarded, as only the return value matters.
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, candidate.c_str(), bytes.data()) == 1)
        return IpFamily::ipv4;
    if (inet_pton(AF_INET6, candidate.c_str(), bytes.data()) == 1)
        return IpFamily::ipv6;
    return std::nullopt;
}

Error address_syntax_error() { return Error("invalid IP address syntax", ErrorKind::invalid_input); }

// The address (or gateway, or DNS entry) must be an address of the family.
void require_family(const std::string& value, IpFamily family, std::string_view what, std::string_view invalid_text)
{
    // Two faults are kept apart: text that is no address gets invalid_text over the syntax error,
    // and an address of the other family gets the "does not match" message. An empty value counts
    // as no address, so a field checked here is mandatory.
    std::optional<IpFamily> found = address_family(value);
    if (!found)
        throw address_syntax_error().context(std::string(invalid_text));
    if (*found != family)
        throw Error(fmt::format("{} does not match {}", what, family_name(family)));
}

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// A configuration line taken apart as the stanza rules look at it: leading white space, the
// words before the first "#", and the comment from the "#" on.
struct ConfigLine {
    // indent and comment are views into the line that was read and must not outlive its buffer;
    // words holds copies.
    std::string_view indent;
    std::vector<std::string> words;
    std::optional<std::string_view> comment;
};

ConfigLine read_config_line(std::string_view line)
{
    ConfigLine l;
    std::size_t start = 0;
    while (start < line.size() && is_blank_char(line[start]))
        ++start;
    l.indent = line.substr(0, start);
    std::string_view rest = line.substr(start);
    // The first "#" cuts the line even inside a word: "auto eth0#old" gives the words "auto" and
    // "eth0" and the comment "#old".
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        l.comment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    l.words = text::split_whitespace(text::from_utf8_lossy(rest));
    return l;
}

bool is_interface_list(const ConfigLine& l)
{
    return !l.words.empty() && (l.words[0] == "auto" || l.words[0] == "allow-hotplug");
}

bool is_interface_stanza(const ConfigLine& l, std::string_view interface)
{
    // The name must match the whole second word, so a stanza for "eth0.100" or "eth0:1" does not
    // count as one for "eth0". The address family word after it is not looked at, which makes inet
    // and inet6 stanzas match alike.
    return l.words.size() >= 2 && l.words[0] == "iface" && l.words[1] == interface;
}

// An unindented comment line ("#" in the first column).
bool is_comment_line(std::string_view line) { return !line.empty() && line.front() == '#'; }

std::string rtrim(std::string_view s)
{
    std::string out(s);
    while (!out.empty() && (is_blank_char(out.back()) || out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return out;
}

// A path of a source line, relative ones taken from /etc/network, without trailing slashes.
std::string source_path(std::string_view path)
{
    // For example, "interfaces.d/" becomes "/etc/network/interfaces.d", which can then be compared
    // with INTERFACES_DIR as plain text. The size check in the loop keeps a lone "/" from becoming
    // empty.
    std::string p = path.starts_with('/') ? std::string(path) : std::string(NETWORK_DIR) + "/" + std::string(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The names source-directory reads: letters, digits, "_" and "-" only.
bool readable_by_source_directory(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

std::string shown(const std::optional<std::string>& value) { return value ? *value : std::string("unknown"); }

// The other files of the drop-in directory that also configure the interface, sorted by name.
std::vector<std::string> other_drop_ins_for(const std::string& interface)
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable directory from throwing; the loop ends and
    // the names found so far are returned. This is enough because the result feeds a warning and
    // decides nothing.
    for (fs::directory_iterator it(std::string(INTERFACES_DIR), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code sec;
        // The interface's own drop-in has just been written by configure_network and is left out.
        // symlink_status does not follow links, so symbolic links are skipped along with
        // directories.
        if (name == interface || !fs::is_regular_file(it->symlink_status(sec)))
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // Copying through rdbuf() leaves the state of the file stream alone, so this test tells
        // whether the file could be opened.
        if (in && mentions_interface(content.str(), interface))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::vector<std::string>& items, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += separator;
        out += items[i];
    }
    return out;
}

// Writes a replacement beside the target and moves it over it, with the caller's failure texts.
runtime::Task<void> replace_whole(std::string target, std::string content, std::string write_failure,
                                  std::string replace_failure)
{
    // The same mode goes to the temporary file and to the replacement, so both steps agree on the
    // permissions of the result.
    std::uint32_t mode = co_await file_ops::existing_file_mode(target, 0644);
    std::string temp;
    // Writing and replacing are caught separately so that the error carries the text of the step
    // that failed. The target is not named for replacement until the temporary file has been
    // written.
    try {
        temp = co_await file_ops::write_temp_file(target, std::move(content), mode);
    } catch (const Error& e) {
        throw e.context(write_failure);
    }
    try {
        co_await file_ops::replace_file(temp, target, mode);
    } catch (const Error& e) {
        throw e.context(replace_failure);
    }
}

} // namespace

// The order of these labels must stay in step with the arrays in mode_at, because the dialog hands
// back a position and not a label.
std::vector<std::string> mode_entries(IpFamily family)
{
    if (family == IpFamily::ipv4)
        return {"DHCP", "Static", "Disabled"};
    return {"SLAAC", "DHCPv6", "Static", "Disabled"};
}

IpMode mode_at(IpFamily family, std::size_t index)
{
    // The same index means different modes per family: 1 is Static for IPv4 but DHCPv6 for IPv6.
    // The numeric values of IpMode follow neither list, so an index must not be cast to the enum.
    static constexpr std::array<IpMode, 3> v4{IpMode::dhcp, IpMode::static_address, IpMode::disabled};
    static constexpr std::array<IpMode, 4> v6{IpMode::automatic, IpMode::dhcp, IpMode::static_address,
                                              IpMode::disabled};
    if (family == IpFamily::ipv4 && index < v4.size())
        return v4[index];
    if (family == IpFamily::ipv6 && index < v6.size())
        return v6[index];
    throw Error(fmt::format("Invalid {} mode selection", family_name(family)));
}

std::vector<std::string> split_dns_entries(std::string_view dns)
{
    std::vector<std::string> out;
    for (std::string_view piece : text::split_at(dns, ',')) {
        std::string entry = text::trim_unicode(text::from_utf8_lossy(piece));
        if (!entry.empty())
            out.push_back(std::move(entry));
    }
    return out;
}

// Checks run in the order address, prefix, gateway, DNS, and the first fault throws, so a returned
// value has both address and gateway set. render_interface_stanza relies on that for its static
// stanza.
IpSettings validate_static_settings(IpFamily family, const ui::NetworkSettings& form)
{
    const std::string invalid_address = fmt::format("Invalid {} address", family_name(family));
    IpSettings s;
    s.mode = IpMode::static_address;
    s.dns = split_dns_entries(form.dns);

    const std::string address = text::trim_unicode(text::from_utf8_lossy(form.address));
    const std::size_t slash = address.find('/');
    // Without a slash the position is npos and substr takes the whole text, so host is the full
    // address and prefix stays empty.
    const std::string host = address.substr(0, slash);
    std::optional<IpFamily> host_family = address_family(host);
    if (!host_family)
        throw address_syntax_error().context("Address is not a valid IP").context(invalid_address);
    std::optional<std::uint64_t> prefix;
    if (slash != std::string::npos) {
        try {
            prefix = text::parse_unsigned_decimal(std::string_view(address).substr(slash + 1), 255);
        } catch (const Error& e) {
            throw e.context("Address prefix is not a number").context(invalid_address);
        }
    }
    if (*host_family != family)
        throw Error(fmt::format("{} does not match {}", "address", family_name(family)));
    // An IPv4 address has 32 bits and an IPv6 address 128, and a prefix of exactly that length is
    // accepted: "/32" passes for IPv4 while "/33" fails.
    const std::uint64_t limit = family == IpFamily::ipv4 ? 32 : 128;
    if (prefix && *prefix > limit)
        throw Error(fmt::format("{} address prefix must be between 0 and {}", family_name(family), limit));
    // ifupdown and ip read the prefix only in plain decimal ("/24", never "/+24" or "/024").
    s.address = prefix ? fmt::format("{}/{}", host, *prefix) : host;

    const std::string gateway = text::trim_unicode(text::from_utf8_lossy(form.gateway));
    require_family(gateway, family, "gateway", fmt::format("Invalid {} gateway", family_name(family)));
    s.gateway = gateway;

    for (const std::string& entry : s.dns)
        require_family(entry, family, "DNS entry", fmt::format("Invalid {} DNS entry", family_name(family)));
    return s;
}

std::string render_interface_stanza(std::string_view interface, const IpSettings& ipv4, const IpSettings& ipv6,
                                    bool allow_hotplug)
{
    // One start-up line covers both families, so it is written once, ahead of the two stanzas.
    std::string out = fmt::format("{} {}\n", allow_hotplug ? "allow-hotplug" : "auto", interface);
    auto stanza = [&](const IpSettings& s, std::string_view inet) {
        switch (s.mode) {
        case IpMode::dhcp:
            out += fmt::format("iface {} {} dhcp\n", interface, inet);
            break;
        case IpMode::static_address:
            // A static setting lacking address or gateway writes no stanza for its family.
            // Settings from validate_static_settings have both, so this guards other callers and
            // keeps the dereferences below valid.
            if (!s.address || !s.gateway)
                break;
            out += fmt::format("iface {} {} static\n\taddress {}\n\tgateway {}\n", interface, inet, *s.address,
                               *s.gateway);
            if (!s.dns.empty())
                out += fmt::format("\tdns-nameservers {}\n", join(s.dns, " "));
            break;
        case IpMode::disabled:
            out += fmt::format("iface {} {} manual\n", interface, inet);
            break;
        case IpMode::automatic:
            // The "auto" method belongs to inet6. An automatic IPv4 setting, which mode_at does
            // not produce, falls back to "manual".
            out += fmt::format("iface {} {} {}\n", interface, inet, inet == "inet6" ? "auto" : "manual");
            break;
        }
    };
    stanza(ipv4, "inet");
    stanza(ipv6, "inet6");
    return out;
}

// Walks the lines with one state, skipping, which is set by an "iface" line of the interface and
// cleared by the next unindented line that is neither empty nor a comment. With "iface eth0 inet
// static", an indented address line, an empty line and "iface lo inet loopback", stripping eth0
// keeps the empty line and the lo stanza.
std::string strip_interface_stanzas(std::string_view input, std::string_view interface)
{
    const bool final_newline = input.ends_with('\n');
    std::vector<std::string> kept;
    // Blank and comment lines met inside a removed stanza: dropped with it when an option line
    // follows, kept when the stanza turns out to have ended before them.
    std::vector<std::string> held;
    bool skipping = false;
    for (std::string_view line : text::split_lines(input)) {
        if (skipping) {
            // An indented line belongs to the stanza, which proves that the held lines before it
            // did too, so they are discarded with it. A line of nothing but spaces or tabs also
            // counts as indented.
            if (!line.empty() && is_blank_char(line.front())) {
                held.clear();
                continue;
            }
            if (line.empty() || is_comment_line(line)) {
                held.emplace_back(line);
                continue;
            }
            // The line that ends a stanza is not consumed here but goes on to the checks below, so
            // a second stanza of the same interface directly after the first starts skipping
            // again.
            skipping = false;
            kept.insert(kept.end(), held.begin(), held.end());
            held.clear();
        }
        ConfigLine l = read_config_line(line);
        if (is_interface_list(l)) {
            // Word 0 is the keyword and is left out of the search. A line that does not name the
            // interface is kept as it stands, with its spacing.
            auto named = std::find(l.words.begin() + 1, l.words.end(), interface);
            if (named == l.words.end()) {
                kept.emplace_back(line);
                continue;
            }
            std::vector<std::string> rest;
            for (std::size_t i = 1; i < l.words.size(); ++i)
                if (l.words[i] != interface)
                    rest.push_back(l.words[i]);
            if (rest.empty())
                continue;
            // With eth0 removed, "auto lo eth0 # uplinks" becomes "auto lo # uplinks"; the words
            // are rejoined with single spaces.
            std::string rewritten = fmt::format("{}{} {}", l.indent, l.words[0], join(rest, " "));
            if (l.comment)
                rewritten += " " + rtrim(*l.comment);
            kept.push_back(std::move(rewritten));
            continue;
        }
        if (is_interface_stanza(l, interface)) {
            skipping = true;
            continue;
        }
        kept.emplace_back(line);
    }
    // Lines still held when the text ends had no option line after them, so they count as outside
    // the stanza and are kept.
    kept.insert(kept.end(), held.begin(), held.end());
    std::string out = join(kept, "\n");
    // join puts line feeds between lines but none at the end. When nothing was kept the result
    // stays empty instead of becoming one blank line.
    if (final_newline && !kept.empty())
        out += "\n";
    return out;
}

bool sources_drop_in(std::string_view input, std::string_view interface)
{
    const std::string drop_in = fmt::format("{}/{}", INTERFACES_DIR, interface);
    for (std::string_view line : text::split_lines(input)) {
        ConfigLine l = read_config_line(line);
        if (l.words.size() < 2)
            continue;
        if (l.words[0] == "source") {
            const std::string pattern = source_path(l.words[1]);
            if (fnmatch(pattern.c_str(), drop_in.c_str(), FNM_PATHNAME) == 0)
                return true;
        } else if (l.words[0] == "source-directory") {
            // The name matters as well as the directory: a VLAN interface such as "eth0.100"
            // contains a dot, so source-directory passes over its file and the caller adds a
            // source line.
            if (source_path(l.words[1]) == INTERFACES_DIR && readable_by_source_directory(interface))
                return true;
        }
    }
    return false;
}

bool mentions_interface(std::string_view input, std::string_view interface)
{
    for (std::string_view line : text::split_lines(input)) {
        ConfigLine l = read_config_line(line);
        if (is_interface_stanza(l, interface))
            return true;
        // Either word list is non-empty when is_interface_list holds, so begin() + 1 is valid even
        // for a bare "auto", where the search range is empty.
        if (is_interface_list(l) && std::find(l.words.begin() + 1, l.words.end(), interface) != l.words.end())
            return true;
    }
    return false;
}

std::optional<std::string> parse_resolver_nameservers(std::string_view input)
{
    std::string out;
    for (std::string_view raw : text::split_lines(input)) {
        std::string line = text::from_utf8_lossy(raw);
        std::vector<std::string> words = text::split_whitespace(line);
        if (words.empty() || words[0] != "nameserver")
            continue;
        out += text::trim_unicode(line) + "\n";
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

NetworkDialogs terminal_dialogs()
{
    // The list and confirmation dialogs are shared with the configuration section; the address
    // form is added here because the common set is not asked for one.
    setup::config::dialogs::Dialogs common = setup::config::dialogs::terminal_dialogs();
    NetworkDialogs d;
    d.select_dialog = std::move(common.select_dialog);
    d.confirm_dialog = std::move(common.confirm_dialog);
    d.network_settings_dialog = [](const std::string& family, const std::optional<std::string>& address,
                                   const std::optional<std::string>& gateway, const std::optional<std::string>& dns) {
        return ui::network_settings_dialog(family, address, gateway, dns);
    };
    return d;
}

IpSettings prompt_network_settings(IpFamily family, const DiscoveredAddress& discovered, const NetworkDialogs& ui)
{
    const std::string name(family_name(family));
    std::optional<std::size_t> choice = ui.select_dialog(fmt::format("Select {} configuration mode", name),
                                                         mode_entries(family));
    IpSettings s;
    // Position 0 stands in when the list gives no choice, which means DHCP for IPv4 and SLAAC for
    // IPv6.
    s.mode = mode_at(family, choice.value_or(0));
    if (s.mode != IpMode::static_address)
        return s;
    const std::optional<std::string> dns(
        std::string(family == IpFamily::ipv4 ? DEFAULT_IPV4_DNS : DEFAULT_IPV6_DNS));
    // The form opens with the discovered address and gateway, where known, and the default DNS
    // servers. What comes back is validated afresh, including values left unedited.
    ui::NetworkSettings form = ui.network_settings_dialog(name, discovered.address, discovered.gateway, dns);
    return validate_static_settings(family, form);
}

// All questions come before the first write, so a failed lookup or a mistyped form leaves the
// configuration files as they were.
runtime::Task<void> configure_network(NetworkDialogs ui)
{
    const std::string interface = co_await discovery::default_interface();
    print_line(fmt::format("Configuring interface {}\n", interface));

    DiscoveredAddress v4 = co_await discovery::discover_addresses(interface, IpFamily::ipv4);
    print_line(fmt::format("Current IPv4 address: {}\n", shown(v4.address)));
    print_line(fmt::format("Current IPv4 gateway: {}\n", shown(v4.gateway)));
    IpSettings ipv4 = prompt_network_settings(IpFamily::ipv4, v4, ui);

    DiscoveredAddress v6 = co_await discovery::discover_addresses(interface, IpFamily::ipv6);
    print_line(fmt::format("Current IPv6 address: {}\n", shown(v6.address)));
    print_line(fmt::format("Current IPv6 gateway: {}\n", shown(v6.gateway)));
    IpSettings ipv6 = prompt_network_settings(IpFamily::ipv6, v6, ui);

    const bool hotplug = ui.confirm_dialog(std::string(HOTPLUG_QUESTION), true);

    // The drop-in goes in before the old stanzas come out of the main file. If a later step fails,
    // the earlier configuration is still there and the interface is not left without any.
    const std::string drop_in = fmt::format("{}/{}", INTERFACES_DIR, interface);
    co_await replace_whole(drop_in, render_interface_stanza(interface, ipv4, ipv6, hotplug),
                           "Failed to write network configuration", "Failed to replace network configuration");

    // Reading the directory blocks, so it runs through run_blocking. Capturing interface by
    // reference holds because this coroutine waits for the result and keeps the string in its
    // frame.
    std::vector<std::string> others = co_await runtime::run_blocking([&interface] { return other_drop_ins_for(interface); });
    if (!others.empty())
        ZLOG_WARN(LOG_TARGET, "Other files in {} also configure {}: {}", INTERFACES_DIR, interface, join(others, ", "));

    const std::string path(INTERFACES_FILE);
    co_await file_ops::check_path_components(path);
    std::optional<std::string> current;
    bool missing = false;
    try {
        current = co_await file_ops::read_file_to_string(path);
    } catch (const Error& e) {
        // A missing file is a state the section can finish with, after a warning; any other read
        // failure ends it, since the contents would be unknown.
        if (e.kind() != ErrorKind::not_found)
            throw e.context("Failed to read /etc/network/interfaces");
        missing = true;
    }
    if (missing) {
        ZLOG_WARN(LOG_TARGET, "{} does not exist, so ifupdown does not read {}", INTERFACES_FILE, drop_in);
        co_return;
    }

    std::string sourced = *current;
    if (!sources_drop_in(sourced, interface)) {
        // Without this line feed the source line would be glued to an unfinished last line of the
        // file.
        if (!sourced.empty() && !sourced.ends_with('\n'))
            sourced += "\n";
        sourced += std::string(INTERFACES_D_SOURCE_LINE) + "\n";
        ZLOG_INFO(LOG_TARGET, "Added \"{}\" to {} so that {} is read", INTERFACES_D_SOURCE_LINE, INTERFACES_FILE,
                  drop_in);
    }
    // Stripping comes after the addition. The added line is unindented, so it ends a stanza of the
    // interface standing last in the file and is itself kept.
    std::string cleaned = strip_interface_stanzas(sourced, interface);
    // The comparison is with the text as read, so it covers both edits: a file that already reads
    // the drop-in and does not name the interface is left unwritten on a repeated run.
    if (cleaned == *current)
        co_return;
    // Compared with the text after the addition, so adding the source line does not by itself
    // count as a removal. It must be worked out before cleaned is moved away on the next line.
    const bool stripped = cleaned != sourced;
    co_await replace_whole(path, std::move(cleaned), "Failed to update /etc/network/interfaces",
                           "Failed to replace /etc/network/interfaces");
    if (stripped)
        ZLOG_INFO(LOG_TARGET, "Removed legacy configuration for {} from /etc/network/interfaces", interface);
}

} // namespace zerun_server::system::setup::network::config
