/*
 * Checks what the firewall commands print, first with hand-made listings and then with the built
 * program against iptables. The first tests fill a ListingSections, pass it to one of the print
 * functions through a LineWriter and compare the whole text. The later ones build a shell script
 * that loads its rules or plants a substitute tool, run it in the sandbox and compare the streams.
 * Those scripts go through guarded(), which must come first in the script so that no rule is
 * loaded in the namespace of the test process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/firewall.hpp"

namespace cfw = zerun_server::cli::firewall;
using zerun_server::system::firewall::IpFamily;
using zerun_server::system::firewall::listing::ListingSections;

namespace {

// Builds a listing in the shape iptables prints: two header lines, the DROP rules, then the
// closing RETURN if asked for. The addresses are mere text, so an index beyond 255 does no harm
// here.
std::vector<std::string> chain(const std::string& name, int drops, bool with_return)
{
    std::vector<std::string> l{"Chain " + name + " (1 references)", "target     prot opt source   destination"};
    for (int i = 0; i < drops; ++i)
        l.push_back("DROP       0    --  192.0.2." + std::to_string(i) + "   0.0.0.0/0");
    if (with_return)
        l.push_back("RETURN     0    --  0.0.0.0/0   0.0.0.0/0");
    return l;
}

// A template, so that each of the print functions can be passed in directly; the text collected by
// the writer is returned for an exact comparison.
template <class Print>
std::string printed(Print print, const ListingSections& s, IpFamily family)
{
    cfw::LineWriter out;
    print(s, family, out);
    return out.text();
}

} // namespace

TEST(FirewallShow, ConfigurationThenOneSummaryPerChain)
{
    ListingSections s;
    s.configuration = {"Chain INPUT (policy DROP)", "target     prot opt source   destination", "",
                       "  Chain FORWARD (policy DROP)"};
    // This makes 1237 lines, of which the summary must count 1234: neither the two headers nor the
    // RETURN is an entry.
    s.blocklist = chain("BLOCKLIST", 1234, true);
    s.geoip = chain("GEOIP", 0, true);
    // The configuration is reproduced line by line, with its empty line and its indentation,
    // whereas each chain shrinks to one sentence.
    EXPECT_EQ(printed(cfw::print_show, s, IpFamily::ipv4),
              "IPv4 configuration:\n"
              "Chain INPUT (policy DROP)\n"
              "target     prot opt source   destination\n"
              "\n"
              "  Chain FORWARD (policy DROP)\n"
              "\n"
              "IPv4 BLOCKLIST chain contains 1234 entries. View them via `zerun-server firewall blocklist --ipv4`.\n"
              "\n"
              "IPv4 GEOIP chain is empty.\n");

    // The second round covers the other wordings: no configuration lines, a chain that does not
    // exist, which reads the same as an empty one, and the singular "1 entry". The hint must name
    // the flag of the family shown.
    s.configuration.clear();
    s.blocklist.clear(); // no chain at all
    s.geoip = chain("GEOIP", 1, true);
    EXPECT_EQ(printed(cfw::print_show, s, IpFamily::ipv6),
              "IPv6 configuration:\n"
              "(no entries)\n"
              "\n"
              "IPv6 BLOCKLIST chain is empty.\n"
              "\n"
              "IPv6 GEOIP chain contains 1 entry. View them via `zerun-server firewall geoip --ipv6`.\n");
}

TEST(FirewallChainListing, RulesOrNoEntries)
{
    ListingSections s;
    s.blocklist = chain("BLOCKLIST", 2, true);
    s.geoip = chain("GEOIP", 0, true); // headers and RETURN only
    // A chain with at least one entry is printed whole, including its headers and the RETURN that
    // the count leaves out.
    std::string want = "IPv6 BLOCKLIST chain:\n";
    for (const auto& l : s.blocklist)
        want += l + "\n";
    EXPECT_EQ(printed(cfw::print_blocklist, s, IpFamily::ipv6), want);
    EXPECT_EQ(printed(cfw::print_geoip, s, IpFamily::ipv4), "IPv4 GEOIP chain:\n(no entries)\n");
    EXPECT_EQ(printed(cfw::print_blocklist, ListingSections{}, IpFamily::ipv4), "IPv4 BLOCKLIST chain:\n(no entries)\n");
}

// Without the IPv6 flag the family is IPv4.
TEST(FirewallFamily, Ipv6OnlyWhenAsked)
{
    EXPECT_EQ(cfw::family_from_flags(false), IpFamily::ipv4);
    EXPECT_EQ(cfw::family_from_flags(true), IpFamily::ipv6);
    EXPECT_EQ(cfw::family_option(IpFamily::ipv6), "--ipv6");
}

// ---- the commands of the real binary, against real iptables inside the sandbox ----------------

#include <sys/stat.h>

#include "support/sandbox.hpp"

namespace {

// The inode number of this link's target identifies a network namespace: two processes that see
// the same number share one.
std::string host_netns()
{
    struct stat st {};
    return ::stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "unknown";
}

// A script prefix that refuses to go on in the host's network namespace.
std::string guarded(const std::string& script)
{
    // The host's number is read in the test process and written into the script, which compares it
    // with its own. The braces keep the exit in the main shell, so it ends the whole script before
    // any rule is touched; in a subshell the rest would still run. Status 99 sets this refusal
    // apart from a failure of the program.
    return "[ \"$(stat -L -c %i /proc/self/ns/net)\" != " + host_netns() +
           " ] || { echo 'in the host network namespace' >&2; exit 99; }\n" + script;
}

// The trailing blanks belong to the iptables output, and the comparisons are exact, so they must
// stay.
const std::string TITLES = "target     prot opt source               destination         ";

// The rules must bring their own line feed, as the text after them starts with the one that forms
// the blank line between chains.
std::string builtin_chains(const std::string& input_rules = "")
{
    return "Chain INPUT (policy ACCEPT)\n" + TITLES + "\n" + input_rules + "\nChain FORWARD (policy ACCEPT)\n" + TITLES +
           "\n\nChain OUTPUT (policy ACCEPT)\n" + TITLES + "\n";
}

} // namespace

TEST(FirewallCommands, PrintTheChosenFamily)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    // Every run of the sandbox has a network namespace of its own: each command gets the rules
    // loaded first.
    const std::string setup = (
        "set -e\n"
        "printf '*filter\\n:BLOCKLIST - [0:0]\\n:GEOIP - [0:0]\\n-A INPUT -m comment --comment Blocklist -j BLOCKLIST\\n"
        "-A BLOCKLIST -s 192.0.2.1 -j DROP\\n-A BLOCKLIST -s 198.51.100.0/24 -j DROP\\n-A BLOCKLIST -j RETURN\\n"
        "-A GEOIP -j RETURN\\nCOMMIT\\n' | iptables-restore -w\n"
        "printf '*filter\\n:BLOCKLIST - [0:0]\\n-A BLOCKLIST -s 2001:db8::/32 -j DROP\\nCOMMIT\\n' | ip6tables-restore -w\nset +e\n");
    const std::string bin = zerun_test::zerun_binary();
    struct Case {
        std::string args;
        std::string out;
    };
    // One reference, because the setup jumps to this chain from INPUT. The IPv6 setup has no such
    // jump, so its header shows 0 references.
    const std::string v4_blocklist = "Chain BLOCKLIST (1 references)\n" + TITLES +
                                     "\n"
                                     "DROP       0    --  192.0.2.1            0.0.0.0/0           \n"
                                     "DROP       0    --  198.51.100.0/24      0.0.0.0/0           \n"
                                     "RETURN     0    --  0.0.0.0/0            0.0.0.0/0           \n";
    // The IPv4 blocklist has three rules but is summed up as 2 entries, since the RETURN does not
    // count. The IPv6 setup creates no GEOIP chain, so those rows also check that a missing chain
    // is reported like an empty one and not as an error. A command without a family flag shows
    // IPv4.
    const Case cases[] = {
        {"firewall show",
         "IPv4 configuration:\n" +
             builtin_chains("BLOCKLIST  0    --  0.0.0.0/0            0.0.0.0/0            /* Blocklist */\n") +
             "\nIPv4 BLOCKLIST chain contains 2 entries. View them via `zerun-server firewall blocklist --ipv4`.\n"
             "\nIPv4 GEOIP chain is empty.\n"},
        {"firewall show --ipv6",
         "IPv6 configuration:\n" + builtin_chains() +
             "\nIPv6 BLOCKLIST chain contains 1 entry. View them via `zerun-server firewall blocklist --ipv6`.\n"
             "\nIPv6 GEOIP chain is empty.\n"},
        {"firewall blocklist --ipv4", "IPv4 BLOCKLIST chain:\n" + v4_blocklist},
        {"firewall blocklist --ipv6", "IPv6 BLOCKLIST chain:\nChain BLOCKLIST (0 references)\n" + TITLES +
                                          "\nDROP       0    --  2001:db8::/32        ::/0                \n"},
        // Headers and the closing RETURN only: no entries, and none of the header lines.
        {"firewall geoip", "IPv4 GEOIP chain:\n(no entries)\n"},
        {"firewall geoip --ipv6", "IPv6 GEOIP chain:\n(no entries)\n"},
    };
    for (const auto& c : cases) {
        // The setup turns "set -e" on while loading, so a failed load stops the script instead of
        // yielding a misleading listing, and off again before the program runs.
        auto r = box.run(guarded(setup + bin + " " + c.args));
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    EXPECT_EQ(box.run("ls -A /srv/zerun/tmp").out, "") << "no listing file is left behind";

    // Not root: the root message, nothing printed on standard output.
    auto r = box.run(guarded(bin + " firewall show"), 65534);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: The operation requires root privileges. Please run the program as root or with sudo.\n"),
              std::string::npos)
        << r.err;
}

TEST(FirewallCommands, TheListingToolsStartWithDefaultSignals)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    // Started with signals ignored (as under nohup), the program must not hand that on: the
    // listing tool prints its own ignored set as a rule line of the listing.
    auto r = box.run(guarded("set -e\n"
                             "printf '#!/bin/sh\\necho \"Chain INPUT (policy ACCEPT)\"\\ngrep ^SigIgn: /proc/self/status\\n' "
                             "> /usr/local/sbin/iptables\n"
                             "chmod 755 /usr/local/sbin/iptables\n"
                             "trap '' HUP USR1\n"
                             "exec " + zerun_test::zerun_binary() + " firewall show\n"));
    // Fatal checks here and below, because the next steps cut the mask out of the output and would
    // otherwise work on a position that was not found.
    ASSERT_EQ(r.status, 0) << r.err;
    // The mask is that of the grep process, which inherits ignored signals from the substitute
    // tool's shell and so from the program. The trap makes them ignored before exec, and that
    // state survives exec.
    const auto at = r.out.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Only the C library's own internal signals (32, 33) may stay ignored.
    EXPECT_EQ(std::stoull(r.out.substr(at + 8, 16), nullptr, 16) & ~0x180000000ULL, 0u) << r.out;
}

TEST(FirewallCommands, ALargeChainIsListedWhole)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    // 20000 rules make a listing of more than a megabyte, far beyond what the runner keeps of a
    // captured stream.
    auto r = box.run(guarded("set -e\n"
                             "{ printf '*filter\\n:BLOCKLIST - [0:0]\\n'; for a in $(seq 0 79); do for b in $(seq 0 249); do "
                             "echo \"-A BLOCKLIST -s 10.0.$a.$b -j DROP\"; done; done; printf 'COMMIT\\n'; } | iptables-restore -w\n" +
                             zerun_test::zerun_binary() + " firewall blocklist > /tmp/out\n" +
                             zerun_test::zerun_binary() + " firewall show | tail -n 3\n"
                             "wc -l < /tmp/out; sed -n '4p;$p' /tmp/out\n"));
    // The status is that of the last command, but "set -e" also ends the script if the blocklist
    // command fails. The show command sits in a pipeline that takes its status from tail, so it is
    // judged by its text below.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "IPv4 BLOCKLIST chain contains 20000 entries. View them via `zerun-server firewall blocklist --ipv4`.\n"
                     "\n"
                     "IPv4 GEOIP chain is empty.\n"
                     "20003\n"
                     "DROP       0    --  10.0.0.0             0.0.0.0/0           \n"
                     "DROP       0    --  10.0.79.249          0.0.0.0/0           \n");
}
