// The SSH port: the text rule and the two dialogs that choose it.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/config/ssh/hardening.hpp"

#include "../scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::ssh::hardening;

namespace {

// Checks the port rules and the sshd_config editor on plain strings and line lists, without a
// running sshd. The port tests turn a result or an error chain into one string, so accepted and
// refused input fit the same table. The dialog tests feed scripted answers and compare the
// recorded questions. The editor is tested from the bottom up: indentation, a single directive,
// then the whole hardening pass through split, apply and join. The last tests cover the root login
// choice and the comparison of `sshd -T` output with the wanted settings.
std::string port_outcome(const std::function<std::uint16_t()>& f)
{
    try {
        return std::to_string(f());
    } catch (const Error& e) {
        return zerun_test::error_chain_text(e);
    }
}

} // namespace

TEST(ParseSshPort, Table)
{
    // Prefix of the errors raised while reading the number. Zero lacks it because it reads well
    // and is refused by the range rule afterwards.
    const std::string invalid = "Invalid SSH port number / ";
    struct Case {
        std::string text;
        std::string outcome;
    };
    // Surrounding blanks are trimmed first, so a text of blanks counts as empty. Digits are read
    // from left to right into 16 bits: in 655360x the first five digits already make 65536, above
    // 65535, so overflow is reported before the x is reached. One leading plus is accepted, while
    // a minus or a lone sign is an invalid digit.
    std::vector<Case> cases = {
        {" 2222 ", "2222"},
        {"+22", "22"},
        {"\t65535\n", "65535"},
        {"0022", "22"},
        {"1", "1"},
        {"0", "SSH port must be between 1 and 65535"},
        {"65536", invalid + "number too large to fit in target type"},
        {"655360x", invalid + "number too large to fit in target type"},
        {"-5", invalid + "invalid digit found in string"},
        {"22x", invalid + "invalid digit found in string"},
        {"2 2", invalid + "invalid digit found in string"},
        {"+", invalid + "invalid digit found in string"},
        {"-", invalid + "invalid digit found in string"},
        {"++22", invalid + "invalid digit found in string"},
        {"", invalid + "cannot parse integer from empty string"},
        {"   ", invalid + "cannot parse integer from empty string"},
    };
    // PrintToString escapes tabs and line feeds, so a failing input stays visible.
    for (const Case& c : cases)
        EXPECT_EQ(port_outcome([&] { return parse_ssh_port(c.text); }), c.outcome) << testing::PrintToString(c.text);
}

TEST(PromptSshPort, DefaultOtherPortEscAndRefusal)
{
    // Recorded questions have the form kind|text|default.
    const std::string question = "confirm|Use default SSH port 22?|yes";
    const std::string input = "input|Enter SSH port|22";

    // No input is scripted: accepting the default must return 22 without opening the second
    // dialog.
    zerun_test::ScriptedDialogs yes;
    yes.confirmations = {true};
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(yes.dialogs()); }), "22");
    EXPECT_EQ(yes.asked, std::vector<std::string>{question});

    zerun_test::ScriptedDialogs other;
    other.confirmations = {false};
    other.inputs = {" 2222 "};
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(other.dialogs()); }), "2222");
    EXPECT_EQ(other.asked, (std::vector<std::string>{question, input}));

    // Esc in the input dialog gives its initial text back.
    zerun_test::ScriptedDialogs esc;
    esc.confirmations = {false};
    esc.inputs = {"22"};
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(esc.dialogs()); }), "22");

    // A refused text is the error, with no second attempt.
    zerun_test::ScriptedDialogs bad;
    bad.confirmations = {false};
    // The valid second answer is bait: a retry loop would consume it and return 2222. Two
    // questions asked, one confirmation and one input, show that it was left alone.
    bad.inputs = {"0", "2222"};
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(bad.dialogs()); }), "SSH port must be between 1 and 65535");
    EXPECT_EQ(bad.asked.size(), 2u);

    // With nothing scripted the first dialog itself fails. The error must reach the caller and not
    // turn into the default port.
    zerun_test::ScriptedDialogs broken;
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(broken.dialogs()); }), "no scripted answer");
}

// ---- The sshd_config editor ----

namespace {

using Lines = std::vector<std::string>;

// A file that can't be opened gives an empty string and no error, so callers have to check for
// that.
std::string fixture(const std::string& name)
{
    std::ifstream f(std::string(ZERUN_TEST_SOURCE_DIR) + "/fixtures/setup/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Takes the same route as a whole file: split into lines, edit in place, join again. Joining ends
// the lines with a plain line feed, whatever the input used.
std::string hardened(std::string_view text, std::uint16_t port, std::string_view permit_root_login)
{
    namespace file_ops = zerun_server::system::setup::config::file_ops;
    Lines lines = file_ops::split_lines(text);
    apply_sshd_hardening(lines, port, permit_root_login);
    return file_ops::join_lines(lines);
}

} // namespace

TEST(LeadingWhitespace, UnicodeSpaceOnly)
{
    EXPECT_EQ(leading_whitespace("  \tPort 22"), "  \t");
    // U+00A0 takes two bytes in UTF-8 and U+3000 three, so the prefix has to be measured in whole
    // characters, not in single bytes.
    EXPECT_EQ(leading_whitespace("\u00a0\u3000#Port 22"), "\u00a0\u3000");
    EXPECT_EQ(leading_whitespace("Port 22"), "");
    EXPECT_EQ(leading_whitespace("   "), "   ");
    EXPECT_EQ(leading_whitespace(""), "");
}

// The first line of the global part that carries the key, commented out or not, is rewritten and
// later ones there are deleted. If there is none, the directive goes after the anchor, or else at
// the end of the global part, which is the first Match line or the end of the list.
TEST(SetSshdDirective, Table)
{
    struct Case {
        const char* name;
        Lines in;
        std::string key, value;
        // Names another keyword to insert after; it matters only when the key itself is not found.
        std::optional<std::string> anchor;
        Lines out;
    };
    std::vector<Case> cases = {
        {"commented line rewritten in place", {"#Port 22", "X 1"}, "Port", "2222", std::nullopt, {"Port 2222", "X 1"}},
        {"indentation kept, # dropped",
         {"    #PermitRootLogin prohibit-password"}, "PermitRootLogin", "no", std::nullopt, {"    PermitRootLogin no"}},
        {"blanks between # and key", {"  #  Port 22"}, "Port", "2", std::nullopt, {"  Port 2"}},
        {"later duplicates deleted, commented ones too",
         {"#PermitRootLogin prohibit-password", "A", "PermitRootLogin yes", "#PermitRootLogin x"},
         "PermitRootLogin", "no", std::nullopt, {"PermitRootLogin no", "A"}},
        {"Match block never touched; insert before it",
         {"A", "Match User backup", "  PermitRootLogin yes"}, "PermitRootLogin", "no", std::nullopt,
         {"A", "PermitRootLogin no", "Match User backup", "  PermitRootLogin yes"}},
        {"indented Match ends the global part",
         {"  Match User x", "Port 1"}, "Port", "2", std::nullopt, {"Port 2", "  Match User x", "Port 1"}},
        {"Match followed by a tab does not end the global part",
         {"Match\tUser x", "Port 1"}, "Port", "2", std::nullopt, {"Match\tUser x", "Port 2"}},
        {"lower-case key is another key", {"port 22"}, "Port", "2222", std::nullopt, {"port 22", "Port 2222"}},
        {"key=value is another key", {"Port=22"}, "Port", "2222", std::nullopt, {"Port=22", "Port 2222"}},
        {"anchor: after the last uncommented one",
         {"Ciphers a", "X", "Ciphers b", "#Ciphers c", "Y"}, "KexAlgorithms", "k", std::string("Ciphers"),
         {"Ciphers a", "X", "Ciphers b", "KexAlgorithms k", "#Ciphers c", "Y"}},
        {"anchor: after the last commented one when none is uncommented",
         {"#Ciphers a", "X", "# Ciphers b", "Y"}, "KexAlgorithms", "k", std::string("Ciphers"),
         {"#Ciphers a", "X", "# Ciphers b", "KexAlgorithms k", "Y"}},
        {"anchor missing: at the limit",
         {"X", "Match all", "Ciphers a"}, "KexAlgorithms", "k", std::string("Ciphers"),
         {"X", "KexAlgorithms k", "Match all", "Ciphers a"}},
        {"empty list", {}, "Port", "22", std::nullopt, {"Port 22"}},
        {"a line of blanks has no key", {"   ", "#"}, "Port", "22", std::nullopt, {"   ", "#", "Port 22"}},
    };
    for (Case& c : cases) {
        // The editor changes its argument, so it works on a copy of the input.
        Lines lines = c.in;
        set_sshd_directive(lines, c.key, c.value, c.anchor);
        EXPECT_EQ(lines, c.out) << c.name;
    }
}

TEST(ApplySshdHardening, EdgeCases)
{
    // Without any of the crypto lines and no Match block, they are appended in order.
    EXPECT_EQ(hardened("Port 22\r\nPasswordAuthentication yes", 2222, "no"),
              "Port 2222\nPasswordAuthentication no\nPermitRootLogin no\nAllowTcpForwarding no\n"
              "Ciphers " + std::string(SSHD_CIPHERS) + "\nKexAlgorithms " + std::string(SSHD_KEX_ALGORITHMS) +
                  "\nMACs " + std::string(SSHD_MACS) + "\n");
    // Existing crypto lines are rewritten where they stand; the anchors do not move them.
    EXPECT_EQ(hardened("MACs x\nKexAlgorithms y\nCiphers z\n", 22, "no"),
              "MACs " + std::string(SSHD_MACS) + "\nKexAlgorithms " + std::string(SSHD_KEX_ALGORITHMS) + "\nCiphers " +
                  std::string(SSHD_CIPHERS) + "\nPort 22\nPermitRootLogin no\nPasswordAuthentication no\n"
                  "AllowTcpForwarding no\n");
}

TEST(ApplySshdHardening, DebianStockFileGolden)
{
    const std::string stock = fixture("sshd_config.debian12");
    // Stops here when the fixture could not be read, since fixture() would return an empty text.
    ASSERT_FALSE(stock.empty());
    EXPECT_EQ(hardened(stock, 2222, "no"), fixture("sshd_config.debian12.port2222.no"));
    EXPECT_EQ(hardened(stock, 22, "prohibit-password"), fixture("sshd_config.debian12.port22.prohibit-password"));
    // A second run changes nothing.
    std::string once = hardened(stock, 2222, "no");
    // Running the step again on a hardened host must not add duplicates: the lines written the
    // first time are found by their key and rewritten to the same text.
    EXPECT_EQ(hardened(once, 2222, "no"), once);
}

// The flag in SshAccess tells whether a key was set up for that account, the second argument
// whether root already holds one. For root either is enough; for another account neither opens
// root login.
TEST(PermitRootLoginFor, RootKeepsKeyLoginWhenItHoldsAKey)
{
    using zerun_server::system::setup::config::SshAccess;
    EXPECT_EQ(permit_root_login_for(SshAccess{"root", true}, false), "prohibit-password");
    EXPECT_EQ(permit_root_login_for(SshAccess{"root", false}, true), "prohibit-password");
    EXPECT_EQ(permit_root_login_for(SshAccess{"root", false}, false), "no");
    // Root's old keys do not open root login for a host that has another administrator.
    EXPECT_EQ(permit_root_login_for(SshAccess{"alice", false}, true), "no");
}

TEST(CheckEffectiveSshdSettings, Table)
{
    // Sample in the lower-case form of `sshd -T`, with one listenaddress line per address and IPv6
    // in brackets.
    const std::string good = "port 2222\nlistenaddress [::]:2222\nlistenaddress 0.0.0.0:2222\n"
                             "permitrootlogin no\npasswordauthentication no\nallowtcpforwarding no\n";
    // Success returns nothing and mismatches throw, so both are turned into text for comparison.
    auto outcome = [](const std::string& out, std::uint16_t port, const std::string& prl) {
        try {
            check_effective_sshd_settings(out, port, prl);
            return std::string("ok");
        } catch (const Error& e) {
            return zerun_test::error_chain_text(e);
        }
    };
    const std::string fail = "sshd configuration does not take effect / ";
    EXPECT_EQ(outcome(good, 2222, "no"), "ok");
    // Several port lines are joined with a space and compared as a whole. An extra port is
    // therefore refused even though the wanted one is present.
    EXPECT_EQ(outcome("port 22\n" + good, 2222, "no"), fail + "effective port is 22 2222, expected 2222");
    // Mismatches are gathered into one error instead of stopping at the first, and both addresses
    // are held against the expected port.
    EXPECT_EQ(outcome(good, 22, "no"), fail + "effective port is 2222, expected 22 / effective listenaddress is "
                                              "[::]:2222, expected port 22 / effective listenaddress is "
                                              "0.0.0.0:2222, expected port 22");
    EXPECT_EQ(outcome(good + "listenaddress 10.0.0.1:22\n", 2222, "no"),
              fail + "effective listenaddress is 10.0.0.1:22, expected port 2222");
    // sshd prints prohibit-password by its older name.
    std::string without = good;
    // The 18 characters replaced are exactly "permitrootlogin no", so the line feed after them
    // stays.
    without.replace(without.find("permitrootlogin no"), 18, "permitrootlogin without-password");
    EXPECT_EQ(outcome(without, 2222, "prohibit-password"), "ok");
    // The older name stands for prohibit-password and does not pass when root login should be off.
    EXPECT_EQ(outcome(without, 2222, "no"), fail + "effective permitrootlogin is without-password, expected no");
    std::string passwords = good;
    passwords.replace(passwords.find("passwordauthentication no"), 25, "passwordauthentication yes");
    EXPECT_EQ(outcome(passwords, 2222, "no"), fail + "effective passwordauthentication is yes, expected no");
    // Empty output must not count as agreement: the four required settings are reported as
    // missing. A missing listenaddress is not reported, because addresses are checked just where
    // they are listed.
    EXPECT_EQ(outcome("", 2222, "no"),
              fail + "effective port is missing, expected 2222 / effective permitrootlogin is missing, expected no / "
                     "effective passwordauthentication is missing, expected no / effective allowtcpforwarding is "
                     "missing, expected no");
}
