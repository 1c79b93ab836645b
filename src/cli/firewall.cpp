/*
 * Prints one address family's share of the loaded firewall rules. The three commands go through
 * list_and_print, which awaits a listing of both families, picks one and passes it to a print
 * function that knows nothing of descriptors. The print functions send their lines to a
 * LineWriter, which gathers them and writes in large pieces. Destroying a LineWriter writes
 * nothing, so list_and_print must call flush after printing or the last lines are lost.
 */
#include "cli/firewall.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/sys.hpp"

namespace zerun_server::cli::firewall {

namespace fw = system::firewall;
namespace listing = system::firewall::listing;

void LineWriter::line(std::string_view text)
{
    buf_.append(text);
    buf_.push_back('\n');
    // The check follows the append, so a write holds whole lines and can be somewhat larger than
    // 65,536 bytes. With a negative descriptor the text just grows until text() reads it.
    if (fd_ >= 0 && buf_.size() >= FLUSH_AT)
        flush();
}

void LineWriter::flush()
{
    if (fd_ < 0)
        return;
    try {
        tools::sys::write_all(fd_, buf_);
    } catch (const Error& e) {
        // Part of the text may already be out, so it is dropped rather than written a second time
        // by a later flush.
        buf_.clear();
        throw e.context("Failed to write to standard output");
    }
    buf_.clear();
}

namespace {

void print_chain_summary(const std::vector<std::string>& lines, IpFamily family, std::string_view chain,
                         std::string_view subcommand, LineWriter& out)
{
    // The count covers rule lines rather than all lines, so a chain can be reported empty although
    // its list holds some text.
    std::uint64_t count = listing::count_rule_lines(lines);
    if (count == 0) {
        out.line(fmt::format("{} {} chain is empty.", fw::family_label(family), chain));
        return;
    }
    out.line(fmt::format("{} {} chain contains {} {}. View them via `zerun-server firewall {} {}`.",
                         fw::family_label(family), chain, count, count == 1 ? "entry" : "entries", subcommand,
                         family_option(family)));
}

void print_chain(const std::vector<std::string>& lines, IpFamily family, std::string_view chain, LineWriter& out)
{
    out.line(fmt::format("{} {} chain:", fw::family_label(family), chain));
    if (listing::count_rule_lines(lines) == 0) {
        out.line("(no entries)");
        return;
    }
    for (const auto& l : lines)
        out.line(l);
}

const ListingSections& family_sections(const listing::FirewallStatus& status, IpFamily family)
{
    return family == IpFamily::ipv4 ? status.ipv4 : status.ipv6;
}

// Lists the rules, then prints with the given printer through one buffered writer.
using Printer = void (*)(const ListingSections&, IpFamily, LineWriter&);

Task<void> list_and_print(IpFamily family, int fd, Printer print)
{
    listing::FirewallStatus status = co_await listing::firewall_status();
    // Anything printed earlier through stdio must come out first.
    std::fflush(stdout);
    // status lives in this coroutine's frame, so the sections passed by reference below stay valid
    // until the flush.
    LineWriter out(fd);
    print(family_sections(status, family), family, out);
    out.flush();
}

} // namespace

void print_show(const ListingSections& sections, IpFamily family, LineWriter& out)
{
    out.line(fmt::format("{} configuration:", fw::family_label(family)));
    if (sections.configuration.empty())
        out.line("(no entries)");
    for (const auto& l : sections.configuration)
        out.line(l);
    out.line("");
    print_chain_summary(sections.blocklist, family, fw::BLOCKLIST_CHAIN, "blocklist", out);
    out.line("");
    print_chain_summary(sections.geoip, family, fw::GEOIP_CHAIN, "geoip", out);
}

void print_blocklist(const ListingSections& sections, IpFamily family, LineWriter& out)
{
    print_chain(sections.blocklist, family, fw::BLOCKLIST_CHAIN, out);
}

void print_geoip(const ListingSections& sections, IpFamily family, LineWriter& out)
{
    print_chain(sections.geoip, family, fw::GEOIP_CHAIN, out);
}

Task<void> run_firewall_show(IpFamily family, int fd) { co_await list_and_print(family, fd, print_show); }
Task<void> run_firewall_blocklist(IpFamily family, int fd) { co_await list_and_print(family, fd, print_blocklist); }
Task<void> run_firewall_geoip(IpFamily family, int fd) { co_await list_and_print(family, fd, print_geoip); }

} // namespace zerun_server::cli::firewall
