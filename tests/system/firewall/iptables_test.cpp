// The firewall primitives, the listing and the saving against the real iptables tools, each test
// in a sandbox of its own (see inside.hpp).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "error.hpp"
#include "runtime.hpp"
#include "support/helpers.hpp"
#include "support/capture.hpp"
#include "inside.hpp"
#include "system/firewall/listing.hpp"
#include "system/firewall/mod.hpp"
#include "system/firewall/persist.hpp"
#include "system/firewall/rules.hpp"

using zerun_test::error_of;
using zerun_test::read_file;

namespace fw = zerun_server::system::firewall;
namespace rules = zerun_server::system::firewall::rules;
namespace listing = zerun_server::system::firewall::listing;
namespace persist = zerun_server::system::firewall::persist;
namespace fs = std::filesystem;
using zerun_server::Error;
using zerun_server::ErrorKind;
using zerun_server::log::Level;
using zerun_server::runtime::block_on;
using fw_test::sh;
using Args = std::vector<std::string>;

namespace {

const std::string ROOT_MESSAGE = "The operation requires root privileges. Please run the program as root or with sudo.";

// Runs a shell script and fails the test when it fails.
std::string must(const std::string& script)
{
    // Goes through sh, so the script runs inside the sandbox's namespaces.
    auto r = sh(script);
    // A failure is recorded but the function goes on and returns whatever was printed, since the
    // ASSERT macros cannot be used in a function that returns a value. A later check on the output
    // may then fail as well.
    EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    return r.out;
}

// Writes an executable script into /usr/local/sbin, where the firewall tools are looked for first.
void wrapper(const std::string& tool, const std::string& body)
{
    // The quoted here-document marker stops the outer shell from expanding the body, so "$@", $$
    // and ${PIPESTATUS[0]} reach the script unchanged. A body that calls the real tool must name
    // it by its /usr/sbin path, or it could end up calling itself.
    must("cat > /usr/local/sbin/" + tool + " <<'WRAPPER_EOF'\n#!/bin/bash\n" + body + "\nWRAPPER_EOF\nchmod 0755 /usr/local/sbin/" +
         tool);
}

// A fake on PATH (the sandbox's bin directory comes first).
void fake(const std::string& name, const std::string& body)
{
    // Writing the same name again replaces the earlier fake, which lets a test change the
    // behaviour between cases.
    must("cat > /run/sandbox/bin/" + name + " <<'FAKE_EOF'\n#!/bin/bash\n" + body + "\nFAKE_EOF\nchmod 0755 /run/sandbox/bin/" +
         name);
}

// Compares whole lines, so "-N GEOIP" does not count a chain whose name merely starts with GEOIP.
int count_lines(const std::string& text, const std::string& line)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

// The save tools write the time into their comment lines, so two saves of the same rules differ
// there. Dropping these lines makes them comparable.
std::string without_comments(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.starts_with("#"))
            out += l + "\n";
    return out;
}

// Uses sh and not must because ls fails when the directory does not exist. Both a missing and an
// empty directory give "".
std::string temp_dir_listing() { return sh("ls -A /srv/zerun/tmp 2>/dev/null").out; }

} // namespace

// Each family gets two rules through ten ensure_rule calls in total, and the listing and the log
// together show that four of them added something.
ZERUN_SANDBOX_TEST(FirewallRules, EnsureRuleAddsOnceWithoutMovingOrDuplicating)
{
    // The records about missing rules are written at debug level, so the capture has to start
    // there.
    zerun_test::LogCapture logs(Level::debug);
    const std::string v4 = fw::resolve_tool("iptables"), v6 = fw::resolve_tool("ip6tables");
    EXPECT_EQ(v4, "/usr/sbin/iptables");
    for (const auto& [tool, icmp] : {std::pair{v4, std::string("icmp")}, std::pair{v6, std::string("icmpv6")}}) {
        Args lo_add{"-w", "-A", "INPUT", "-i", "lo", "-m", "comment", "--comment", "Interface lo", "-j", "ACCEPT"};
        Args lo_check = lo_add;
        // Index 1 is the command after "-w". The check and the add must agree in everything else,
        // or the check would miss the rule and each call would append another copy.
        lo_check[1] = "-C";
        Args icmp_add{"-w", "-A", "INPUT", "-p", icmp, "-m", "comment", "--comment", "ICMP", "-j", "ACCEPT"};
        Args icmp_check = icmp_add;
        icmp_check[1] = "-C";
        // The first round adds both rules and the second must find them. A failed lookup would
        // show as a repeated line in the listing below.
        for (int round = 0; round < 2; ++round) {
            block_on(rules::ensure_rule(tool, lo_check, lo_add));
            block_on(rules::ensure_rule(tool, icmp_check, icmp_add));
        }
        // An existing rule stays where it is: ensuring the loopback rule again after a rule was
        // put in front of it changes nothing.
        must(tool + " -w -I INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT");
        block_on(rules::ensure_rule(tool, lo_check, lo_add));
        std::string rules_now = must(tool + " -w -S INPUT");
        // The tool prints rules in its own form: the states change places, icmpv6 becomes
        // ipv6-icmp, and quotes appear just around the comment that contains a space. The loopback
        // rule comes second, which shows that it was not moved back to the front.
        EXPECT_EQ(rules_now, "-P INPUT ACCEPT\n"
                             "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
                             "-A INPUT -i lo -m comment --comment \"Interface lo\" -j ACCEPT\n"
                             "-A INPUT -p " + std::string(icmp == "icmp" ? "icmp" : "ipv6-icmp") +
                                 " -m comment --comment ICMP -j ACCEPT\n")
            << tool;
    }
    // Two rules in two families make four additions. The repeated calls must stay silent.
    int missing = 0;
    for (const auto& r : logs->records())
        if (r.message.starts_with("Missing firewall rule for ")) {
            ++missing;
            EXPECT_EQ(r.level, Level::debug);
            EXPECT_EQ(r.target, "zerun_server::system::firewall::rules");
        }
    EXPECT_EQ(missing, 4) << "one record per rule actually added";
    // The message shows the arguments of the check (-C), not those of the add.
    EXPECT_TRUE(logs->contains_text("Missing firewall rule for /usr/sbin/iptables [\"-w\", \"-C\", \"INPUT\", \"-i\", \"lo\", "
                                    "\"-m\", \"comment\", \"--comment\", \"Interface lo\", \"-j\", \"ACCEPT\"]. Inserting rule. "));
}

// The jump target does not exist, so the check and the add both fail, each for its own command.
ZERUN_SANDBOX_TEST(FirewallRules, EnsureRuleReturnsTheAddFailure)
{
    zerun_test::LogCapture logs(Level::debug);
    const std::string v4 = fw::resolve_tool("iptables");
    Error e = error_of([&] {
        block_on(rules::ensure_rule(v4, {"-w", "-C", "INPUT", "-j", "NOSUCHCHAIN"}, {"-w", "-A", "INPUT", "-j", "NOSUCHCHAIN"}));
    });
    // Joins the whole error chain, so the search finds the command at whichever level it is
    // reported.
    std::string all;
    for (const auto& m : e.chain())
        all += m + "\n";
    EXPECT_NE(all.find("\"-A\""), std::string::npos) << all;
    EXPECT_EQ(all.find("\"-C\""), std::string::npos) << "the check's error is dropped: " << all;
    EXPECT_EQ(must(v4 + " -w -S INPUT"), "-P INPUT ACCEPT\n");
}

ZERUN_SANDBOX_TEST(FirewallRules, EnsureChainCreatesOnce)
{
    for (const auto& tool : {fw::resolve_tool("iptables"), fw::resolve_tool("ip6tables")}) {
        // The first round creates the chains; the next two meet existing ones and must neither
        // fail nor create anything.
        for (int round = 0; round < 3; ++round) {
            block_on(rules::ensure_chain(tool, std::string(fw::BLOCKLIST_CHAIN)));
            block_on(rules::ensure_chain(tool, std::string(fw::GEOIP_CHAIN)));
        }
        std::string s = must(tool + " -w -S");
        EXPECT_EQ(count_lines(s, "-N BLOCKLIST"), 1) << s;
        EXPECT_EQ(count_lines(s, "-N GEOIP"), 1) << s;
    }
    // A chain name the tool refuses: the creation failure comes back.
    Error e = error_of([] { block_on(rules::ensure_chain(fw::resolve_tool("iptables"), std::string(40, 'X'))); });
    // Forty characters are more than iptables accepts for a chain name. The message has to name
    // the creation command, not the lookup before it.
    EXPECT_NE(e.message().find("-N"), std::string::npos) << e.message();
}

ZERUN_SANDBOX_TEST(FirewallRules, EnsureChainAcceptsAnExistingChainWhoseListingFails)
{
    // The listing of a huge chain can run past its time limit; the chain is there all the same
    // and the creation says so.
    must("/usr/sbin/iptables -w -N BLOCKLIST");
    // Just the calls with -L fail. Everything else goes to the real tool, so -N gives its true
    // answer about whether the chain exists.
    wrapper("iptables", "for a in \"$@\"; do [ \"$a\" = -L ] && { echo 'listing took too long' >&2; exit 1; }; done\n"
                        "exec /usr/sbin/iptables \"$@\"");
    const std::string tool = fw::resolve_tool("iptables");
    // Makes sure that the wrapper is the tool in use. With the real one the listing would succeed
    // and the test would prove nothing.
    EXPECT_EQ(tool, "/usr/local/sbin/iptables");
    // The listing fails, then the creation fails because BLOCKLIST exists, and the call must still
    // return without an error.
    block_on(rules::ensure_chain(tool, "BLOCKLIST"));
    EXPECT_EQ(count_lines(must("/usr/sbin/iptables -w -S"), "-N BLOCKLIST"), 1);
    // A chain that is really missing is still created through the same path.
    block_on(rules::ensure_chain(tool, "GEOIP"));
    // Here the listing fails in the same way but the creation succeeds, so a failed listing alone
    // must not be taken as proof that the chain exists.
    EXPECT_EQ(count_lines(must("/usr/sbin/iptables -w -S"), "-N GEOIP"), 1);
}

ZERUN_SANDBOX_TEST(FirewallListing, HostWithoutManagedChains)
{
    auto status = block_on(listing::firewall_status());
    const std::string titles = "target     prot opt source               destination         ";
    // The blank lines between chains stay in the configuration, while none follows the last chain.
    // The title line keeps the trailing spaces that iptables pads it with.
    const std::vector<std::string> want{"Chain INPUT (policy ACCEPT)",   titles, "", "Chain FORWARD (policy ACCEPT)",
                                        titles,                          "",     "Chain OUTPUT (policy ACCEPT)",
                                        titles};
    EXPECT_EQ(status.ipv4.configuration, want);
    EXPECT_EQ(status.ipv6.configuration, want);
    EXPECT_TRUE(status.ipv4.blocklist.empty() && status.ipv4.geoip.empty());
    EXPECT_TRUE(status.ipv6.blocklist.empty() && status.ipv6.geoip.empty());
    EXPECT_EQ(temp_dir_listing(), "") << "the temporary listing files are removed";
}

ZERUN_SANDBOX_TEST(FirewallListing, ManagedChainsOfBothFamilies)
{
    // Loads both managed chains and a foreign one in a single restore. The jumps from INPUT are
    // what make the headers say "1 references".
    must("printf '*filter\\n:BLOCKLIST - [0:0]\\n:GEOIP - [0:0]\\n:f2b-sshd - [0:0]\\n"
         "-A INPUT -m comment --comment GeoIP -j GEOIP\\n-A INPUT -m comment --comment Blocklist -j BLOCKLIST\\n"
         "-A BLOCKLIST -s 192.0.2.1 -j DROP\\n-A BLOCKLIST -s 198.51.100.0/24 -j DROP\\n-A BLOCKLIST -j RETURN\\n"
         "-A GEOIP -j RETURN\\n-A f2b-sshd -j RETURN\\nCOMMIT\\n' | iptables-restore -w");
    // IPv6 differs on purpose: it has no GEOIP chain and no jump to BLOCKLIST, so lines that ended
    // up in the wrong family would show.
    must("printf '*filter\\n:BLOCKLIST - [0:0]\\n-A BLOCKLIST -s 2001:db8::/32 -j DROP\\nCOMMIT\\n' | ip6tables-restore -w");
    auto status = block_on(listing::firewall_status());
    // Five lines, two rules: the chain header, the column titles and the closing RETURN are not
    // counted.
    EXPECT_EQ(listing::count_rule_lines(status.ipv4.blocklist), 2u);
    EXPECT_EQ(status.ipv4.blocklist.size(), 5u);
    EXPECT_EQ(status.ipv4.blocklist.front(), "Chain BLOCKLIST (1 references)");
    EXPECT_EQ(status.ipv4.geoip.size(), 3u);
    // The chain exists but holds nothing except RETURN, so its section has three lines and the
    // count is 0.
    EXPECT_EQ(listing::count_rule_lines(status.ipv4.geoip), 0u);
    // The other user chain stays with the configuration, and nothing ends in a blank line.
    EXPECT_EQ(status.ipv4.configuration.back(), "RETURN     0    --  0.0.0.0/0            0.0.0.0/0           ");
    EXPECT_NE(std::find(status.ipv4.configuration.begin(), status.ipv4.configuration.end(),
                        "Chain f2b-sshd (0 references)"),
              status.ipv4.configuration.end());
    EXPECT_EQ(listing::count_rule_lines(status.ipv6.blocklist), 1u);
    // A chain that nothing jumps to is still recognised, since the header is matched whatever its
    // reference count.
    EXPECT_EQ(status.ipv6.blocklist.front(), "Chain BLOCKLIST (0 references)");
    EXPECT_TRUE(status.ipv6.geoip.empty());
    EXPECT_EQ(temp_dir_listing(), "");
}

ZERUN_SANDBOX_TEST(FirewallListing, FailingListingFailsTheStatusAndLeavesNoFile)
{
    // Prints a plausible first line before it fails, so partial output must not pass as a status.
    // IPv4 still uses the real tool and succeeds.
    wrapper("ip6tables", "echo 'Chain INPUT (policy ACCEPT)'; echo 'ip6tables: broken' >&2; exit 4");
    Error e = error_of([] { block_on(listing::firewall_status()); });
    EXPECT_EQ(e.message(), "Failed to query IPv6 firewall status");
    // Guards the index below: the first entry is the summary and the second is the cause.
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_NE(e.chain()[1].find("/usr/local/sbin/ip6tables"), std::string::npos) << e.chain()[1];
    EXPECT_EQ(temp_dir_listing(), "");

    // A listing that is not UTF-8 cannot be read back; its file goes all the same.
    wrapper("iptables", "printf 'Chain INPUT \\xff\\n'");
    // The ip6tables wrapper is still broken, yet the reported failure is the IPv4 one.
    e = error_of([] { block_on(listing::firewall_status()); });
    EXPECT_EQ(e.message(), "Failed to query IPv4 firewall status");
    ASSERT_GE(e.chain().size(), 2u);
    // Compares just the start, which leaves the rest of the temporary file's name open.
    EXPECT_TRUE(e.chain()[1].starts_with("Failed to read temporary firewall listing /srv/zerun/tmp/firewall_listing."))
        << e.chain()[1];
    EXPECT_EQ(temp_dir_listing(), "");

    // No temporary path: the program's temporary directory lies behind a symbolic link.
    must("rm -rf /srv/zerun && mkdir -p /srv/elsewhere && ln -s /srv/elsewhere /srv/zerun");
    e = error_of([] { block_on(listing::firewall_status()); });
    EXPECT_EQ(e.message(), "Failed to query IPv4 firewall status");
    ASSERT_GE(e.chain().size(), 2u);
    // The cause is the missing path and not the output of the wrapper that is still in place, so
    // the path is prepared before the listing is read.
    EXPECT_EQ(e.chain()[1], "Failed to create temporary path for firewall listing");
    EXPECT_EQ(must("ls -A /srv/elsewhere"), "") << "nothing is created through the link";
}

// Without root both entry points give the bare root message. It is not wrapped in "Failed to query
// IPv4 firewall status", so callers can show it as it is.
ZERUN_SANDBOX_TEST(FirewallListing, RequiresRoot, .uid = 65534)
{
    Error e = error_of([] { block_on(listing::firewall_status()); });
    EXPECT_EQ(e.message(), ROOT_MESSAGE);
    e = error_of([] { block_on(persist::persist_rules()); });
    EXPECT_EQ(e.message(), ROOT_MESSAGE);
}

namespace {

// A GeoIP chain as it would look with the kernel's geoip match. That match cannot be loaded
// here, so the rules carry a comment "geoip:CC" and the save wrappers print them the way the
// real save tool prints a geoip rule.
void load_rules_with_geoip()
{
    // IPv4 gets two country rules and IPv6 one, so that the counts in the log tell the families
    // apart.
    for (const std::string restore : {"iptables-restore", "ip6tables-restore"}) {
        std::string drops = "-A GEOIP -m comment --comment geoip:AF -j DROP\\n";
        if (restore == "iptables-restore")
            drops += "-A GEOIP -m comment --comment geoip:CN -j DROP\\n";
        // The rules are loaded in one restore per family, with the country drops ahead of the
        // closing RETURN of GEOIP.
        must("printf '*filter\\n:INPUT DROP [0:0]\\n:BLOCKLIST - [0:0]\\n:GEOIP - [0:0]\\n"
             "-A INPUT -m comment --comment GeoIP -j GEOIP\\n"
             "-A INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT\\n"
             "-A INPUT -m comment --comment Blocklist -j BLOCKLIST\\n" +
             std::string(restore == "iptables-restore" ? "-A BLOCKLIST -s 192.0.2.0/24 -j DROP\\n"
                                                       : "-A BLOCKLIST -s 2001:db8::/32 -j DROP\\n") +
             "-A BLOCKLIST -j RETURN\\n" + drops + "-A GEOIP -j RETURN\\nCOMMIT\\n' | " + restore + " -w");
    }
    // For example, "-A GEOIP -m comment --comment geoip:AF -j DROP" comes out as "-A GEOIP -m
    // geoip --source-country AF -j DROP". The jump commented "GeoIP" does not match the pattern
    // and stays as it is. The exit status is taken from the save tool, because sed would hide its
    // failure.
    for (const std::string save : {"iptables-save", "ip6tables-save"})
        wrapper(save, "/usr/sbin/" + save +
                          " \"$@\" | sed -E 's/-m comment --comment \"?geoip:([A-Z]{2})\"? /-m geoip --source-country \\1 /'\n"
                          "exit ${PIPESTATUS[0]}");
}

// Exit status 0 answers is-enabled with yes, so no enable call should follow. Each call adds its
// arguments to a log that the tests compare in full.
void restore_service_enabled() { fake("systemctl", "echo \"$*\" >> /run/sandbox/calls/systemctl\nexit 0"); }

std::string mode_of(const std::string& path)
{
    // lstat does not follow links, so a link reports its own mode. The mask removes the file type
    // and leaves the permission bits, such as "600".
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    return fmt::format("{:o}", st.st_mode & 07777);
}

} // namespace

ZERUN_SANDBOX_TEST(FirewallPersist, SavesBothFamiliesWithoutGeoipMatches)
{
    zerun_test::LogCapture logs(Level::debug);
    load_rules_with_geoip();
    restore_service_enabled();
    // Starts with an IPv4 file that is readable by everyone and no IPv6 file, so both replacing
    // and creating are covered.
    must("mkdir -p /etc/iptables && echo old > /etc/iptables/rules.v4 && chmod 0644 /etc/iptables/rules.v4");

    block_on(rules::save_firewall_rules());

    for (const auto& [file, tool] : {std::pair{"/etc/iptables/rules.v4", "iptables-save"},
                                     std::pair{"/etc/iptables/rules.v6", "ip6tables-save"}}) {
        std::string saved = read_file(file);
        // The old 0644 must not carry over to the new file.
        EXPECT_EQ(mode_of(file), "600") << file;
        EXPECT_EQ(saved.find("-m geoip"), std::string::npos) << saved;
        // Everything else the save tool printed is there, in its order.
        EXPECT_EQ(without_comments(saved), without_comments(must(std::string("/usr/sbin/") + tool + " | grep -v geoip:")))
            << file;
        // The chain itself and the jump to it stay in the file; just the country matches go.
        // Without the chain line the saved jump would have no target and the restore would fail.
        EXPECT_EQ(count_lines(saved, ":GEOIP - [0:0]"), 1) << saved;
        EXPECT_EQ(count_lines(saved, "-A GEOIP -j RETURN"), 1) << saved;
        EXPECT_EQ(count_lines(saved, "-A INPUT -m comment --comment GeoIP -j GEOIP"), 1) << saved;
        EXPECT_EQ(count_lines(saved, "-A BLOCKLIST -j RETURN"), 1) << saved;
        // The shortened prefix fits the first line of both save tools.
        EXPECT_TRUE(saved.starts_with("# Generated by ip")) << saved;
        EXPECT_TRUE(saved.ends_with("\n"));
    }
    EXPECT_EQ(must("ls -A /etc/iptables"), "rules.v4\nrules.v6\n") << "no temporary file is left";
    // One record carries both counts, matching the two IPv4 drops and the single IPv6 drop loaded
    // above.
    EXPECT_TRUE(logs->contains(Level::info, "zerun_server::system::firewall::persist",
                               "Excluded 2 IPv4 and 1 IPv6 runtime GeoIP matches from persisted firewall rules"));
    EXPECT_TRUE(logs->contains(Level::info, "zerun_server::system::firewall::rules", "Persisted firewall rules to /etc/iptables"));
    // The service counts as enabled, so the log must end after the question.
    EXPECT_EQ(read_file("/run/sandbox/calls/systemctl"), "is-enabled netfilter-persistent\n");
}

ZERUN_SANDBOX_TEST(FirewallPersist, EnablesTheRestoreServiceWhenItIsNot)
{
    must("mkdir -p /etc/iptables");
    struct Case {
        int enable_status;
        Level level;
        std::string message;
    };
    // A failing enable is no more than a warning: persist_rules returns normally in both cases
    // because the files have been written.
    const Case cases[] = {
        {0, Level::info, "Enabled netfilter-persistent to restore firewall rules after reboot"},
        {5, Level::warn, "Failed to enable netfilter-persistent. Firewall rules may not persist after reboot: "},
    };
    for (const auto& c : cases) {
        zerun_test::LogCapture logs(Level::debug);
        // The script appends to its log, so the calls of the previous case have to be removed
        // first.
        must("rm -f /run/sandbox/calls/systemctl");
        // is-enabled answers no with status 1, and any other command ends with the status of the
        // case.
        fake("systemctl", "echo \"$*\" >> /run/sandbox/calls/systemctl\n"
                          "[ \"$1\" = is-enabled ] && { echo disabled; exit 1; }\n"
                          "exit " + std::to_string(c.enable_status));
        block_on(persist::persist_rules());
        // The question comes first, and enable is called once.
        EXPECT_EQ(read_file("/run/sandbox/calls/systemctl"), "is-enabled netfilter-persistent\nenable netfilter-persistent\n");
        bool found = false;
        // Matches just the beginning of the message, because the warning goes on with the cause.
        for (const auto& r : logs->records())
            found |= r.level == c.level && r.target == "zerun_server::system::firewall::persist" &&
                     r.message.starts_with(c.message);
        EXPECT_TRUE(found) << c.message;
        EXPECT_FALSE(logs->contains_text("Excluded")) << "no GeoIP rules, nothing excluded";
        EXPECT_EQ(mode_of("/etc/iptables/rules.v4"), "600");
        EXPECT_EQ(mode_of("/etc/iptables/rules.v6"), "600");
    }
}

// Three places for a link are tried in turn: the IPv4 file, the IPv6 file and the directory. The
// log of save calls runs on through all of them.
ZERUN_SANDBOX_TEST(FirewallPersist, SymbolicLinksAreRefused)
{
    restore_service_enabled();
    // The wrappers note each call and then hand over to the real tool, which shows whether a
    // refusal came before or after the save.
    for (const std::string save : {"iptables-save", "ip6tables-save"})
        wrapper(save, "echo " + save + " >> /run/sandbox/calls/saves\nexec /usr/sbin/" + save + " \"$@\"");

    // The rules file itself is a link: neither it nor its target changes, no tool runs.
    must("mkdir -p /etc/iptables /etc/elsewhere && echo keep > /etc/elsewhere/file && "
         "ln -s /etc/elsewhere/file /etc/iptables/rules.v4");
    Error e = error_of([] { block_on(persist::persist_rules()); });
    EXPECT_EQ(e.message(), "Refusing to write to symlink /etc/iptables/rules.v4");
    EXPECT_EQ(must("readlink /etc/iptables/rules.v4; cat /etc/elsewhere/file"), "/etc/elsewhere/file\nkeep\n");
    // The refusal of the IPv4 file ends the whole save, so IPv6 is not started.
    EXPECT_EQ(mode_of("/etc/iptables/rules.v6"), "missing");
    EXPECT_EQ(read_file("/run/sandbox/calls/saves"), "");

    // Only the IPv6 file is a link: IPv4 is saved, IPv6 refused.
    must("rm /etc/iptables/rules.v4 && ln -s /etc/elsewhere/file /etc/iptables/rules.v6");
    e = error_of([] { block_on(persist::persist_rules()); });
    EXPECT_EQ(e.message(), "Refusing to write to symlink /etc/iptables/rules.v6");
    EXPECT_EQ(mode_of("/etc/iptables/rules.v4"), "600");
    // One entry: the IPv4 save ran, and the IPv6 link was refused before its tool was called.
    EXPECT_EQ(read_file("/run/sandbox/calls/saves"), "iptables-save\n");
    EXPECT_EQ(read_file("/etc/elsewhere/file"), "keep\n");

    // The directory is a link.
    must("rm -rf /etc/iptables && mkdir /etc/iptables.real && ln -s /etc/iptables.real /etc/iptables");
    e = error_of([] { block_on(persist::persist_rules()); });
    // A link in the directory part gets its own message and an invalid input kind, unlike a link
    // at the file itself.
    EXPECT_EQ(e.message(), "Refusing to write IPv4 rules through a symlinked path");
    EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    EXPECT_EQ(must("ls -A /etc/iptables.real"), "");
    // The single entry dates from the step before, so nothing was run here.
    EXPECT_EQ(read_file("/run/sandbox/calls/saves"), "iptables-save\n");
}

ZERUN_SANDBOX_TEST(FirewallPersist, FailedSaveKeepsTheOldRules)
{
    restore_service_enabled();
    // The KEEP chain is a marker: it appears in a file that was really saved and not in the old
    // contents.
    must("mkdir -p /etc/iptables && echo old4 > /etc/iptables/rules.v4 && echo old6 > /etc/iptables/rules.v6 && "
         "chmod 0640 /etc/iptables/rules.v4 && iptables -w -N KEEP");
    struct Case {
        const char* name;
        std::string tool;
        std::string body;
        std::string message;
    };
    // Covers a tool that stops after 40 bytes with an error status, one that is killed, and one
    // that succeeds but prints bytes that are not UTF-8. The IPv6 case must stay last, because it
    // replaces rules.v4 and the earlier cases compare that file with "old4".
    const Case cases[] = {
        {"exit status", "iptables-save", "/usr/sbin/iptables-save | head -c 40; exit 1", "Failed to write to /etc/iptables/rules.v4"},
        {"killed midway", "iptables-save", "/usr/sbin/iptables-save | head -c 40; kill -9 $$",
         "Failed to write to /etc/iptables/rules.v4"},
        {"not text", "iptables-save", "printf '*filter\\n\\xff-m geoip\\nCOMMIT\\n'", "Failed to sanitize /etc/iptables/rules.v4"},
        {"second family", "ip6tables-save", "/usr/sbin/ip6tables-save | head -c 40; exit 2",
         "Failed to write to /etc/iptables/rules.v6"},
    };
    for (const auto& c : cases) {
        // Removes the wrapper of the previous case, so that just one tool fails at a time.
        must("rm -f /usr/local/sbin/*");
        wrapper(c.tool, c.body);
        Error e = error_of([] { block_on(persist::persist_rules()); });
        EXPECT_EQ(e.message(), c.message) << c.name;
        // When IPv6 is the one that fails, the IPv4 file has already been replaced and no longer
        // holds the old text.
        if (c.tool == "iptables-save") {
            EXPECT_EQ(read_file("/etc/iptables/rules.v4"), "old4\n") << c.name;
        }
        // Holds in each case: an IPv4 failure stops the save before IPv6, and a failed IPv6 save
        // leaves its old file alone.
        EXPECT_EQ(read_file("/etc/iptables/rules.v6"), "old6\n") << c.name;
        EXPECT_EQ(must("ls -A /etc/iptables"), "rules.v4\nrules.v6\n") << c.name << ": no temporary file is left";
    }
    // The last case saved IPv4 completely before IPv6 failed.
    EXPECT_EQ(mode_of("/etc/iptables/rules.v4"), "600");
    // The marker chain proves that the new file is the tool's complete output and not the 40 bytes
    // of an earlier case.
    EXPECT_EQ(count_lines(read_file("/etc/iptables/rules.v4"), ":KEEP - [0:0]"), 1);

    // No /etc/iptables: the save fails, the missing directory stays visible as not-found, and it
    // is not created.
    must("rm -rf /etc/iptables /usr/local/sbin/*");
    Error e = error_of([] { block_on(persist::persist_rules()); });
    EXPECT_EQ(e.message(), "Failed to write to /etc/iptables/rules.v4");
    // The outer message matches that of a failing tool, so the kind is what lets a caller
    // recognise the missing directory.
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    EXPECT_FALSE(fs::exists("/etc/iptables"));
}
