// The hardening step against the real sshd inside the sandbox: the edited file is checked by
// `sshd -t` and `sshd -T` before anything on disk changes, the caller's firewall work comes
// before the file is replaced and the daemon restarted, and every refusal leaves the old file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/config/ssh/hardening.hpp"

#include "../inside.hpp"
#include "../scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::ssh::hardening;
using zerun_server::runtime::block_on;
using zerun_server::system::setup::config::SshAccess;
namespace fs = std::filesystem;

namespace {

// Runs the hardening step inside a sandbox where sshd is real and systemctl is faked where a
// restart is expected. The tests put a known sshd_config in place, call the step with a hook
// standing for the firewall work, then look at the file, leftover temporary files, recorded
// systemctl calls and what `sshd -T` reports. The order under test is prepare and check, hook,
// replace, restart. The last test drives the prepare, discard and commit stages one by one. Tests
// share fixed paths under /etc/ssh and /run, so they begin from reset_sshd.
const std::string CONFIG = "/etc/ssh/sshd_config";

std::string fixture(const std::string& name)
{
    return setup_test::slurp(std::string(ZERUN_TEST_SOURCE_DIR) + "/fixtures/setup/" + name);
}

// The stock file in place, no drop-ins, no privilege-separation directory.
void reset_sshd(const std::string& config)
{
    // The mode is set explicitly because a later check expects 0644 on the replaced file, whatever
    // the umask was here.
    setup_test::spit(CONFIG, config);
    ::chmod(CONFIG.c_str(), 0644);
    // Created first because iterating over a missing directory throws.
    fs::create_directories("/etc/ssh/sshd_config.d");
    for (const auto& e : fs::directory_iterator("/etc/ssh/sshd_config.d"))
        fs::remove(e.path());
    // Removed so that its presence afterwards proves the hardening step made it.
    fs::remove_all("/run/sshd");
}

// Matches on the name prefix of the prepared copy. An empty result after a commit, discard or
// refusal means no copy was left behind.
std::vector<std::string> temp_files()
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/etc/ssh"))
        if (e.path().filename().string().starts_with(".sshd_config.tmp."))
            out.push_back(e.path().string());
    return out;
}

// Overrides just the path of root's keys and leaves the other defaults of SshdFiles. The tests
// pass /tmp/none, which they don't create, to stand for a root account without keys.
SshdFiles files_with_root_keys(const std::string& path)
{
    SshdFiles files;
    files.root_authorized_keys = path;
    return files;
}

} // namespace

ZERUN_SANDBOX_TEST(SshdHardeningSandbox, StockFileSwitchedOnlyAfterTheFirewallHook, .prepare = setup_test::fake_systemctl)
{
    const std::string stock = fixture("sshd_config.debian12");
    reset_sshd(stock);

    // Collects events in the order the hook sees them, so one comparison checks both content and
    // sequence.
    std::vector<std::string> seen;
    // The lambda is a coroutine, so its captures stay in the closure and not in the coroutine's
    // frame. Both hook and seen must therefore outlive block_on, which they do as locals of the
    // test.
    BeforeSshdSwitch hook = [&seen, &stock](std::uint16_t port) -> runtime::Task<void> {
        // The port is accepted while sshd still runs the old file.
        seen.push_back("accept " + std::to_string(port));
        seen.push_back(setup_test::slurp(CONFIG) == stock ? "old file" : "new file");
        // Empty text after the colon means systemctl had not been called when the hook ran.
        seen.push_back("restarts: " + setup_test::systemctl_calls());
        co_return;
    };
    block_on(harden_sshd_config(SshAccess{"alice", false}, 2222, hook, files_with_root_keys("/tmp/none")));

    EXPECT_EQ(seen, (std::vector<std::string>{"accept 2222", "old file", "restarts: "}));
    EXPECT_EQ(setup_test::slurp(CONFIG), fixture("sshd_config.debian12.port2222.no"));
    EXPECT_EQ(setup_test::systemctl_calls(), "restart ssh\n");
    struct stat st {};
    ASSERT_EQ(::stat(CONFIG.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits, including setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat("/run/sshd", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(temp_files().empty());

    // What sshd makes of the file in place.
    auto r = zerun_test::run_host("sshd -T -f " + CONFIG + " | grep -E '^(port|permitrootlogin|passwordauthentication|"
                                  "allowtcpforwarding|ciphers|macs) '");
    // The lines stand in the order sshd prints them, since grep filters without sorting. The space
    // after the group in the pattern stops a longer keyword with the same start from matching.
    EXPECT_EQ(r.out, "port 2222\npermitrootlogin no\npasswordauthentication no\nallowtcpforwarding no\n"
                     "ciphers " + std::string(SSHD_CIPHERS) + "\nmacs " + std::string(SSHD_MACS) + "\n");
}

ZERUN_SANDBOX_TEST(SshdHardeningSandbox, RefusedOrIneffectiveEditLeavesEverythingAsItWas, .prepare = setup_test::fake_systemctl)
{
    const std::string stock = fixture("sshd_config.debian12");
    // The error field is compared as a prefix, because sshd's own wording may follow it.
    struct Case {
        const char* name;
        std::string config;
        std::string drop_in; // /etc/ssh/sshd_config.d/50-cloud-init.conf when not empty
        std::string error;
    };
    const std::string ineffective = "sshd configuration does not take effect / ";
    // sshd keeps the first value it reads for a keyword, so an earlier drop-in or a lower-case
    // line the editor doesn't recognise wins over the edited line. A ListenAddress with its own
    // port ignores Port. Those three pass the syntax check and fail on the effective values; the
    // last two already fail validation.
    std::vector<Case> cases = {
        {"a drop-in turns passwords back on", stock, "PasswordAuthentication yes\n",
         ineffective + "effective passwordauthentication is yes, expected no"},
        {"a lower-case key read first", "permitrootlogin yes\n" + stock, "",
         ineffective + "effective permitrootlogin is yes, expected no"},
        {"a listen address with its own port", "ListenAddress 0.0.0.0:22\n" + stock, "",
         ineffective + "effective listenaddress is 0.0.0.0:22, expected port 2222"},
        {"a Match block opened with a tab swallows the appended lines", "Match\tUser backup\n", "",
         "sshd configuration validation failed"},
        {"a bad option", stock + "Bogus yes\n", "", "sshd configuration validation failed"},
    };
    for (const Case& c : cases) {
        reset_sshd(c.config);
        // Written after reset_sshd, which empties this directory.
        if (!c.drop_in.empty())
            setup_test::spit("/etc/ssh/sshd_config.d/50-cloud-init.conf", c.drop_in);
        bool hook_ran = false;
        BeforeSshdSwitch hook = [&hook_ran](std::uint16_t) -> runtime::Task<void> {
            hook_ran = true;
            co_return;
        };
        std::string got = zerun_test::outcome_of([&] {
            block_on(harden_sshd_config(SshAccess{"alice", false}, 2222, hook, files_with_root_keys("/tmp/none")));
        });
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
        EXPECT_EQ(setup_test::slurp(CONFIG), c.config) << c.name;
        EXPECT_TRUE(temp_files().empty()) << c.name;
        // The checks come before the hook, so a rejected edit must not have opened a port either.
        EXPECT_FALSE(hook_ran) << c.name;
    }
    // reset_sshd doesn't clear the call record, so this one check covers all five cases.
    EXPECT_EQ(setup_test::systemctl_calls(), "");

    // The firewall work failing: the prepared file is dropped and sshd is not touched.
    reset_sshd(stock);
    // The co_return after the throw is unreachable but makes the lambda a coroutine; the error
    // then travels through the task, as a real firewall failure would.
    BeforeSshdSwitch refusing = [](std::uint16_t) -> runtime::Task<void> {
        throw Error("firewall refused");
        co_return;
    };
    EXPECT_EQ(zerun_test::outcome_of([&] {
                  block_on(harden_sshd_config(SshAccess{"alice", false}, 2222, refusing, files_with_root_keys("/tmp/none")));
              }),
              "firewall refused");
    EXPECT_EQ(setup_test::slurp(CONFIG), stock);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(setup_test::systemctl_calls(), "");
}

ZERUN_SANDBOX_TEST(SshdHardeningSandbox, RootWithAKeyAlreadyInPlaceKeepsKeyLogin)
{
    reset_sshd(fixture("sshd_config.debian12"));
    // A comment comes before the key, so the search has to go past a line that holds no key.
    setup_test::spit("/tmp/root_keys", "# provider key\nssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ provider\n");

    PreparedSshdConfig prepared =
        block_on(prepare_sshd_config(SshAccess{"root", false}, 22, files_with_root_keys("/tmp/root_keys")));
    EXPECT_EQ(prepared.permit_root_login, "prohibit-password");
    // Between prepare and commit the edited text exists just in the temporary file, while the live
    // file is still the stock one.
    EXPECT_EQ(setup_test::slurp(prepared.temp_path), fixture("sshd_config.debian12.port22.prohibit-password"));
    EXPECT_EQ(setup_test::slurp(CONFIG), fixture("sshd_config.debian12"));
    block_on(discard_sshd_config(prepared));
    EXPECT_TRUE(temp_files().empty());

    // Without a key there, root login is refused; a missing file is no error.
    prepared = block_on(prepare_sshd_config(SshAccess{"root", false}, 22, files_with_root_keys("/tmp/none")));
    EXPECT_EQ(prepared.permit_root_login, "no");
    // Commit consumes the prepared file: the setting becomes effective in CONFIG and no temporary
    // copy remains.
    block_on(commit_sshd_config(prepared));
    auto r = zerun_test::run_host("sshd -T -f " + CONFIG + " | grep '^permitrootlogin '");
    EXPECT_EQ(r.out, "permitrootlogin no\n");
    EXPECT_TRUE(temp_files().empty());
}
