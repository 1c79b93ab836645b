// `firewall update` end to end: the real binary inside the sandbox, with the real iptables tools
// in the sandbox's network namespace and the lists served over TLS on its loopback under the
// blocklist server's name (mapped in the sandbox's /etc/hosts, its test CA in the sandbox's
// trust store).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/helpers.hpp"
#include "support/sandbox.hpp"
#include "support/tls_server.hpp"

using zerun_test::read_file;

using zerun_test::Sandbox;
using zerun_test::SandboxRun;

namespace {

// "== name" markers split a script's output into named sections.
std::map<std::string, std::string> sections(const std::string& out)
{
    std::map<std::string, std::string> m;
    // Output ahead of the first marker is collected under the empty name, which is where the tests
    // look for the program's own text.
    std::string current;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0) {
            current = line.substr(3);
            // Creates the section even if no line follows, so that count() finds a bare marker
            // such as "status 0".
            m[current];
            continue;
        }
        // getline drops the line feed, so it is put back. A last line that had none gains one.
        m[current] += line + "\n";
    }
    return m;
}

// The blocklist server as the program was built to reach it, and the path part of that address
// (empty for a base of scheme and host only), below which the test server keeps the lists.
const std::string BASE_URL = ZERUN_BLOCKLIST_BASE_URL;
std::string base_path()
{
    auto host = BASE_URL.find("://");
    auto slash = host == std::string::npos ? std::string::npos : BASE_URL.find('/', host + 3);
    return slash == std::string::npos ? std::string() : BASE_URL.substr(slash);
}
// The test server's root is the www directory, so a list must lie below it at the same path as in
// its address.
const std::string LISTS = "www" + base_path();

const char V4_LIST[] = "# aggregated IPv4\n"
                       "192.0.2.0/24\r\n"
                       "198.51.100.7\n"
                       "\n"
                       "2001:db8::/32 # an IPv6 network in the IPv4 list\n"
                       "10.1.2.3/8\n"
                       "198.51.100.7\n";
// Three entries, the last one IPv4 and without a line feed. Together with the other list that
// makes eight: five for IPv4 and three for IPv6.
const char V6_LIST[] = "2001:DB8:1:0:0:0:0:0/48\n::ffff:203.0.113.5\n192.0.2.128/25";

class Update : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZERUN_REQUIRE_SANDBOX();
        box_ = std::make_unique<Sandbox>();
        // Lives only until SetUp returns, so its files are copied to the state directory, which
        // the script sees as /run/sandbox.
        zerun_test::TestPki pki;
        box_->write_state_file("pki/ca.pem", read_file(pki.ca()));
        box_->write_state_file("pki/server.pem", read_file(pki.cert()));
        box_->write_state_file("pki/server.key", read_file(pki.key()));
        box_->add_recording_fake("systemctl");
        lists(V4_LIST, V6_LIST);
    }

    // Overwrites both lists in the place where the server looks for them. A test calls it again
    // before run() to use lists of its own.
    void lists(const std::string& v4, const std::string& v6)
    {
        box_->write_state_file(LISTS + "/aggregated_v4.txt", v4);
        box_->write_state_file(LISTS + "/aggregated_v6.txt", v6);
    }
    void remove_list(const std::string& name) { std::remove((box_->state_dir() + "/" + LISTS + "/" + name).c_str()); }

    // Runs the body after the common start: the namespace guard, trust store and name of the
    // blocklist server, the server itself, and (unless told otherwise) a first INPUT rule in
    // each family so that the hook can go to position 2.
    SandboxRun run(const std::string& body, bool input_rule = true)
    {
        // The guard comes first, so that no iptables command can change the host's rules; it exits
        // with 99. The script runs without "set -e", so a failing command does not end it and the
        // tests can print its status. The loop waits for the server at most 200 times 0.05 s,
        // about ten seconds, and then goes on regardless. The trap stops the server on every
        // normal way out.
        std::string script =
            "set -u\n"
            "if [ \"$(readlink /proc/self/ns/net)\" = \"" + zerun_test::host_netns() + "\" ]; then\n"
            "  echo 'refusing to run in the host network namespace' >&2; exit 99\n"
            "fi\n"
            "cat /run/sandbox/pki/ca.pem >> /etc/ssl/certs/ca-certificates.crt\n"
            "grep -q blocklist.zerun.invalid /etc/hosts || echo '127.0.0.1 blocklist.zerun.invalid' >> /etc/hosts\n"
            "mkdir -p /etc/iptables\n"
            "touch /run/sandbox/requests.log\n"
            "/usr/bin/python3 " ZERUN_TEST_SOURCE_DIR "/system/firewall/blocklist/serve_lists.py /run/sandbox/www "
            "/run/sandbox/pki/server.pem /run/sandbox/pki/server.key 443 /run/sandbox/requests.log "
            "> /run/sandbox/server.out 2>&1 &\n"
            "server=$!\n"
            "trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT\n"
            "for i in $(seq 200); do grep -q ready /run/sandbox/server.out && break; sleep 0.05; done\n";
        // With one rule present, position 2 is the end of the chain and the highest that iptables
        // accepts for an insertion.
        if (input_rule)
            script += "iptables -w -A INPUT -i lo -j ACCEPT; ip6tables -w -A INPUT -i lo -j ACCEPT\n";
        script += "Z=" + zerun_test::zerun_binary() + "\n";
        // "chains x" prints four sections: "iptables x", "iptables input x" and the same two for
        // ip6tables. They show the rules as the kernel holds them.
        script += "chains() { for t in iptables ip6tables; do echo \"== $t $1\"; $t -w -S BLOCKLIST; "
                  "echo \"== $t input $1\"; $t -w -S INPUT; done; }\n";
        script += body;
        return box_->run(script);
    }

    std::string requests() const { return read_file(box_->state_dir() + "/requests.log"); }

    std::unique_ptr<Sandbox> box_;
};

const char V4_CHAIN[] = "-N BLOCKLIST\n"
                        "-A BLOCKLIST -s 192.0.2.0/24 -j DROP\n"
                        "-A BLOCKLIST -s 198.51.100.7/32 -j DROP\n"
                        "-A BLOCKLIST -s 10.0.0.0/8 -j DROP\n"
                        "-A BLOCKLIST -s 198.51.100.7/32 -j DROP\n"
                        "-A BLOCKLIST -s 192.0.2.128/25 -j DROP\n"
                        "-A BLOCKLIST -j RETURN\n";
// The first network comes from the IPv4 file. The mapped address counts as IPv6 and gains /128.
const char V6_CHAIN[] = "-N BLOCKLIST\n"
                        "-A BLOCKLIST -s 2001:db8::/32 -j DROP\n"
                        "-A BLOCKLIST -s 2001:db8:1::/48 -j DROP\n"
                        "-A BLOCKLIST -s ::ffff:203.0.113.5/128 -j DROP\n"
                        "-A BLOCKLIST -j RETURN\n";
// The policy line has no rule number, so the hook is rule 2 here, behind the loopback rule of
// run().
const char INPUT_WITH_HOOK[] = "-P INPUT ACCEPT\n"
                               "-A INPUT -i lo -j ACCEPT\n"
                               "-A INPUT -m comment --comment Blocklist -j BLOCKLIST\n";

TEST_F(Update, FillsBothChainsHooksOnceAndSaves)
{
    auto r = run("$Z firewall update; echo \"== status $?\"\n"
                 "chains first\n"
                 "$Z firewall update >/dev/null 2>&1; echo \"== status2 $?\"\n"
                 "chains second\n"
                 "echo '== saved'; grep -h BLOCKLIST /etc/iptables/rules.v4 /etc/iptables/rules.v6\n"
                 "echo '== modes'; stat -c %a /etc/iptables/rules.v4 /etc/iptables/rules.v6\n"
                 "echo '== log'; cat /var/log/zerun/zerun.log\n");
    auto s = sections(r.out);
    ASSERT_EQ(s["status 0"], "") << r.out << r.err;
    // Five and three entries; the duplicate counts each time it is listed.
    EXPECT_EQ(s[""], "Firewall blocklist now contains 8 entries\n") << r.err;
    EXPECT_EQ(s["iptables first"], V4_CHAIN);
    EXPECT_EQ(s["ip6tables first"], V6_CHAIN);
    EXPECT_EQ(s["iptables input first"], INPUT_WITH_HOOK);
    EXPECT_EQ(s["ip6tables input first"], INPUT_WITH_HOOK);
    // A second run leaves exactly the same rules: no second hook, the same chain content.
    EXPECT_TRUE(s.count("status2 0")) << r.out;
    for (auto t : {"iptables ", "ip6tables ", "iptables input ", "ip6tables input "})
        EXPECT_EQ(s[std::string(t) + "second"], s[std::string(t) + "first"]) << t;
    // The saved file has the network without its host bits, as the kernel holds it, and not the
    // text of the list.
    EXPECT_NE(s["saved"].find("-A BLOCKLIST -s 10.0.0.0/8 -j DROP"), std::string::npos) << s["saved"];
    EXPECT_NE(s["saved"].find("-A BLOCKLIST -s 2001:db8:1::/48 -j DROP"), std::string::npos) << s["saved"];
    // Readable and writable by the owner alone, for both files.
    EXPECT_EQ(s["modes"], "600\n600\n");
    for (const std::string& text : {"Downloading firewall blocklist from " + BASE_URL + "/aggregated_v4.txt",
                                    "Downloading firewall blocklist from " + BASE_URL + "/aggregated_v6.txt",
                                    std::string("Applied 8 firewall blocklist entries")})
        EXPECT_NE(s["log"].find(text), std::string::npos) << text << "\n" << s["log"];
    // The server logs method, path and user agent. Each run fetches the IPv4 list and then the
    // IPv6 list, so two runs give this pair twice.
    const std::string pair = "GET " + base_path() + "/aggregated_v4.txt zerun-server/blocklist-updater\n"
                             "GET " + base_path() + "/aggregated_v6.txt zerun-server/blocklist-updater\n";
    EXPECT_EQ(requests(), pair + pair);
}

TEST_F(Update, DisabledBlocklistEmptiesTheChainsWithoutDownloading)
{
    // The first run fills the chains, so that there is something to clear. The request log is
    // emptied after it, which leaves only the requests of the run with the blocklist switched off.
    auto r = run("$Z firewall update >/dev/null || echo '== first failed'\n"
                 ": > /run/sandbox/requests.log\n"
                 "mkdir -p /etc/zerun; printf 'blocklist_enabled: false\\n' > /etc/zerun/config.yml\n"
                 "$Z firewall update; echo \"== status $?\"\n"
                 "chains off\n"
                 "echo '== saved'; grep -h BLOCKLIST /etc/iptables/rules.v4 /etc/iptables/rules.v6\n"
                 "echo '== log'; cat /var/log/zerun/zerun.log\n");
    auto s = sections(r.out);
    ASSERT_TRUE(s.count("status 0")) << r.out << r.err;
    EXPECT_FALSE(s.count("first failed")) << r.err;
    EXPECT_NE(s["log"].find("Firewall blocklist is disabled in config. Cleared existing blocklist rules"),
              std::string::npos)
        << s["log"];
    // The first run's output was thrown away, so this text is the second run's alone.
    EXPECT_EQ(s[""], "Firewall blocklist now contains 0 entries\n");
    for (auto t : {"iptables", "ip6tables"}) {
        EXPECT_EQ(s[std::string(t) + " off"], "-N BLOCKLIST\n-A BLOCKLIST -j RETURN\n") << t;
        // The hook stays in place. It then leads to a chain that only returns, so packets go on
        // through INPUT as before.
        EXPECT_EQ(s[std::string(t) + " input off"], INPUT_WITH_HOOK) << t;
    }
    // The saved rules must be cleared too, or loading them again would bring the old entries back.
    EXPECT_EQ(s["saved"].find("-j DROP"), std::string::npos) << s["saved"];
    EXPECT_EQ(requests(), "");
}

TEST_F(Update, ExistingHookStaysWhereItIs)
{
    // Rule 1 is the loopback rule of run(), rules 2 to 4 accept ports 1001 to 1003, and the hook
    // is appended as rule 5. An update that overlooked it would insert another at position 2.
    auto r = run("for t in iptables ip6tables; do\n"
                 "  $t -w -N BLOCKLIST\n"
                 "  for p in 1 2 3; do $t -w -A INPUT -p tcp --dport 100$p -j ACCEPT; done\n"
                 "  $t -w -A INPUT -m comment --comment Blocklist -j BLOCKLIST\n"
                 "done\n"
                 "$Z firewall update >/dev/null; echo \"== status $?\"\n"
                 "chains after\n");
    auto s = sections(r.out);
    ASSERT_TRUE(s.count("status 0")) << r.out << r.err;
    for (auto t : {"iptables", "ip6tables"}) {
        // The policy line, then the hook still at rule position 5.
        EXPECT_EQ(s[std::string(t) + " input after"],
                  "-P INPUT ACCEPT\n-A INPUT -i lo -j ACCEPT\n-A INPUT -p tcp -m tcp --dport 1001 -j ACCEPT\n"
                  "-A INPUT -p tcp -m tcp --dport 1002 -j ACCEPT\n-A INPUT -p tcp -m tcp --dport 1003 -j ACCEPT\n"
                  "-A INPUT -m comment --comment Blocklist -j BLOCKLIST\n")
            << t;
    }
}

TEST_F(Update, EmptyInputRefusesTheHookBeforeAnyDownload)
{
    // Passing false leaves INPUT empty, and iptables then refuses an insertion at position 2. The
    // hook is set before the lists are fetched, so this failure ends the run with an empty request
    // log.
    auto r = run("$Z firewall update; echo \"== status $?\"\n", false);
    auto s = sections(r.out);
    EXPECT_TRUE(s.count("status 1")) << r.out << r.err;
    EXPECT_NE(r.err.find("Index of insertion too big"), std::string::npos) << r.err;
    EXPECT_EQ(requests(), "");
}

TEST_F(Update, FailedDownloadKeepsThePreviousEntries)
{
    // The IPv4 list stays available throughout and only the IPv6 list is removed or spoiled.
    // Nothing may be applied until both lists have been read in full.
    auto r = run("$Z firewall update >/dev/null; echo \"== first $?\"\n"
                 "chains before\n"
                 "rm /run/sandbox/" + LISTS + "/aggregated_v6.txt\n"
                 "$Z firewall update; echo \"== missing $?\"\n"
                 "chains after404\n"
                 "printf '10.0.0.1\\n# fine\\n\\n10.0.0.0/+0\\n' > /run/sandbox/" + LISTS + "/aggregated_v6.txt\n"
                 "$Z firewall update; echo \"== badline $?\"\n"
                 "chains afterbad\n");
    auto s = sections(r.out);
    ASSERT_TRUE(s.count("first 0")) << r.out << r.err;
    EXPECT_TRUE(s.count("missing 1"));
    EXPECT_TRUE(s.count("badline 1"));
    EXPECT_NE(r.err.find("Error: Blocklist URL " + BASE_URL + "/aggregated_v6.txt returned 404 Not Found\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error: Invalid CIDR on line 4\n\nCaused by:\n    0: Invalid IPv4 CIDR prefix 0\n"),
              std::string::npos)
        << r.err;
    for (auto t : {"iptables ", "ip6tables "}) {
        EXPECT_EQ(s[std::string(t) + "after404"], s[std::string(t) + "before"]) << t;
        EXPECT_EQ(s[std::string(t) + "afterbad"], s[std::string(t) + "before"]) << t;
    }
}

TEST_F(Update, RestoreFailureShowsTheToolsOwnError)
{
    // A large list, so that the restore tool stops reading long before the script ends. The
    // wrapper eats the script's first line, so the real tool fails on its line 1.
    std::string v4;
    for (int i = 0; i < 60000; ++i)
        v4 += "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
              std::to_string(i % 256) + "\n";
    // An empty IPv6 list is valid, so the failure can come only from the IPv4 side.
    lists(v4, "");
    // The line taken away is "*filter". The real tool then meets a chain line outside any table
    // and gives up at once. It is called by its full path, so the wrapper does not start itself.
    box_->write_state_file("sbin/iptables-restore",
                           "#!/bin/bash\nread -r first\nexec /usr/sbin/iptables-restore \"$@\"\n");
    auto r = run("install -m 0755 /run/sandbox/sbin/iptables-restore /usr/local/sbin/iptables-restore\n"
                 "$Z firewall update; echo \"== status $?\"\n"
                 "chains after\n");
    auto s = sections(r.out);
    EXPECT_TRUE(s.count("status 1")) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: Failed to apply IPv4 blocklist rules\n"), std::string::npos) << r.err;
    // The tool's own message must reach the user, and not just an error about writing to a tool
    // that has gone.
    EXPECT_NE(r.err.find("line 1 failed"), std::string::npos) << r.err;
    // The chain was created but not filled, not even with its RETURN rule: after the IPv4 failure
    // the IPv6 script is not applied.
    EXPECT_EQ(s["ip6tables after"], "-N BLOCKLIST\n");
}

TEST_F(Update, SlowProbesOfALargeChainNeitherFailNorDuplicateTheHook)
{
    // With hundreds of thousands of entries, the chain listing and the hook check outlast their
    // time limits. These wrappers make both probes fail as a time-out would, whatever the size.
    for (auto t : {"iptables", "ip6tables"})
        box_->write_state_file(std::string("sbin/") + t,
                               std::string("#!/bin/bash\n"
                                           "case \"$*\" in\n"
                                           "  '-w -n -L BLOCKLIST'|'-w -C INPUT '*) echo 'probe timed out' >&2; exit 1 ;;\n"
                                           "esac\n"
                                           "exec /usr/sbin/") + t + " \"$@\"\n");
    // The chains exist already, unhooked: their creation must count as done.
    auto r = run("/usr/sbin/iptables -w -N BLOCKLIST; /usr/sbin/ip6tables -w -N BLOCKLIST\n"
                 "install -m 0755 /run/sandbox/sbin/iptables /run/sandbox/sbin/ip6tables /usr/local/sbin/\n"
                 "$Z firewall update >/dev/null; echo \"== first $?\"\n"
                 "$Z firewall update >/dev/null; echo \"== second $?\"\n"
                 "chains after\n");
    auto s = sections(r.out);
    EXPECT_TRUE(s.count("first 0")) << r.out << r.err;
    EXPECT_TRUE(s.count("second 0")) << r.out << r.err;
    // Filled in spite of the failed probe and although the chain was already there, so creating it
    // again cannot succeed.
    EXPECT_EQ(s["iptables after"], V4_CHAIN);
    // The check with -C fails in both runs. Taking that failure to mean "no hook" would have added
    // a second one in the second run, but the listing shows a single hook.
    EXPECT_EQ(s["iptables input after"], INPUT_WITH_HOOK);
    EXPECT_EQ(s["ip6tables input after"], INPUT_WITH_HOOK);
}

TEST_F(Update, NeedsRoot)
{
    // Calls the program directly as the unprivileged user 65534, without the rules and server that
    // run() sets up, since it must stop before it needs them.
    auto r = box_->run(zerun_test::zerun_binary() + " firewall update", 65534);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: The operation requires root privileges. Please run the program as root or with "
                         "sudo.\n"),
              std::string::npos)
        << r.err;
    // The refusal goes to standard error alone.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requests(), "");
}

} // namespace
