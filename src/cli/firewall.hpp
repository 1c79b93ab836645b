#pragma once
// The firewall listing commands: `firewall show`, `firewall blocklist` and `firewall geoip` print
// one family's part of the loaded rules on standard output.

#include <string>
#include <string_view>

#include "runtime.hpp"
#include "system/firewall/listing.hpp"
#include "system/firewall/mod.hpp"

namespace zerun_server::cli::firewall {

using runtime::Task;
using system::firewall::IpFamily;
using system::firewall::listing::ListingSections;

// IPv6 when --ipv6 is given, else IPv4 (--ipv4 changes nothing).
constexpr IpFamily family_from_flags(bool ipv6) { return ipv6 ? IpFamily::ipv6 : IpFamily::ipv4; }
// "--ipv4" or "--ipv6".
constexpr std::string_view family_option(IpFamily family) { return family == IpFamily::ipv4 ? "--ipv4" : "--ipv6"; }

// Collects output lines and hands them to standard output in large writes; a listing of a big
// chain is hundreds of thousands of lines. Without a descriptor it keeps everything (for tests).
class LineWriter {
public:
    static constexpr std::size_t FLUSH_AT = 1 << 16;
    explicit LineWriter(int fd = -1) : fd_(fd) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;
    // The text followed by a line break.
    void line(std::string_view text);
    // Writes out what is buffered. Throws when standard output cannot take it.
    void flush();
    // What was written so far, when there is no descriptor.
    const std::string& text() const { return buf_; }

private:
    int fd_;
    std::string buf_;
};

void print_show(const ListingSections& sections, IpFamily family, LineWriter& out);
void print_blocklist(const ListingSections& sections, IpFamily family, LineWriter& out);
void print_geoip(const ListingSections& sections, IpFamily family, LineWriter& out);

// The commands: list both families (root only), print the chosen one on standard output (or on
// the given descriptor).
Task<void> run_firewall_show(IpFamily family, int fd = 1);
Task<void> run_firewall_blocklist(IpFamily family, int fd = 1);
Task<void> run_firewall_geoip(IpFamily family, int fd = 1);

} // namespace zerun_server::cli::firewall
