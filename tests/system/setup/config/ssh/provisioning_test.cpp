// SSH key provisioning: the address rule, the packaged-key line picker and the dialog loop with
// scripted answers, a fake download and a real installation into a temporary home.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "error.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "system/setup/config/ssh/key_download.hpp"
#include "system/setup/config/ssh/provisioning.hpp"

#include "../../../../support/capture.hpp"
#include "../../../../tools/files/files_support.hpp"
#include "../scripted_dialogs.hpp"
#include "test_keys.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::ssh;
using files_test::TempDir;
using provisioning::KeyOutcome;
using zerun_server::runtime::block_on;
using zerun_server::system::setup::config::SshAccess;

namespace {

// Tests how an SSH public key reaches an account: which addresses a download may use, which line
// of a packaged file counts as the key, and how the dialogs lead from one source to the next. The
// dialog tests go through Fixture, which scripts the answers, replaces the download and lets the
// key be written for real into a temporary home. They then compare three traces: the questions
// asked, the addresses requested and the resulting authorized_keys. The redirect rule is called
// directly with made-up chains, so no connection is opened.
const std::string KEY = zerun_test::ED25519_KEY;
const std::string PACKAGED = zerun_test::PACKAGED_KEY;

// An address that does not parse fails the test here. Otherwise it would return false and look
// like a refusal by the rule.
bool allowed(const char* address)
{
    auto u = boost::urls::parse_uri(address);
    EXPECT_TRUE(u.has_value()) << address;
    return u && key_download::is_allowed_key_url(*u);
}

// Returns the outermost message without its causes, and "ok" if the download went through.
std::string download_error(const std::string& address)
{
    try {
        block_on(key_download::download_ssh_key(address));
        return "ok";
    } catch (const Error& e) {
        return e.message();
    }
}

// One account with a scripted user interface. Tests fill in the answers before run() and read the
// traces afterwards; a second scenario takes a new Fixture, so no keys or questions carry over.
struct Fixture {
    TempDir dir;
    tools::accounts::Account account;
    zerun_test::ScriptedDialogs ui;
    std::vector<std::string> downloads;
    std::string downloaded = KEY;
    // When set, the fake download fails with this as its outer message.
    std::optional<std::string> download_failure;

    // The account gets the uid and gid of the test process, so files installed in the temporary
    // home belong to whoever runs the test.
    Fixture() { account = {"alice", ::getuid(), ::getgid(), dir.path()}; }

    // The returned function keeps a pointer to this Fixture, which must stay alive and in place
    // while it is used.
    provisioning::KeyDownloader downloader()
    {
        return [this](std::string address) -> runtime::Task<std::string> {
            // Recorded before the failure is raised, so failed attempts show up in the list too.
            downloads.push_back(address);
            // The context becomes the message and "cause" moves beneath it, which lets a test see
            // that the dialog shows just the outer text.
            if (download_failure)
                throw Error("cause").context(*download_failure);
            co_return downloaded;
        };
    }
    // offer_default is the preselected answer of the packaged-key question, not the answer given;
    // that comes from the script.
    KeyOutcome run(std::optional<std::string> packaged, bool offer_default = true)
    {
        return block_on(provisioning::provision_ssh_key("alice", account, packaged, false, offer_default, ui.dialogs(),
                                                        downloader()));
    }
    // Has ssh-keygen read the file's lines before returning the text, so a test that compares
    // strings also proves the keys are well formed.
    std::string keys() const
    {
        zerun_test::expect_keygen_reads_every_line(dir / ".ssh/authorized_keys");
        return files_test::read_file(dir / ".ssh/authorized_keys");
    }
};

// The part after the last bar is the initial text of an input, empty here, or the default answer
// of a confirmation.
const std::string PASTE = "input|Paste the SSH public key for alice (leave empty to provide a download URL)|";
const std::string URL = "input|Provide an HTTPS URL to download the SSH key for alice|";
const std::string RETRY = "confirm|Retry SSH key provisioning?|yes";

} // namespace

TEST(IsAllowedKeyUrl, Table)
{
    for (const char* refused : {"http://keys.example.com/k", "https://user@keys.example.com/k",
                                "https://user:pw@keys.example.com/k", "https://:pw@keys.example.com/k", "https://LocalHost/k",
                                "https://localhost./k", "https://printer.local/k", "https://PRINTER.LOCAL/k", "https:///k",
                                "https://0.0.0.0/k", "https://127.0.0.1/k", "https://10.1.2.3/k", "https://172.31.0.1/k",
                                "https://192.168.1.1/k", "https://169.254.1.1/k", "https://224.0.0.1/k", "https://[::]/k",
                                "https://[::1]/k", "https://[fe80::1]/k", "https://[fd00::1]/k", "https://[ff02::1]/k",
                                // forms the connector reads as loopback or private IPv4
                                "https://127.1/k", "https://2130706433/k", "https://0x7f.0.0.1/k", "https://0177.0.0.1/k",
                                "https://127.0.0.1./k", "https://[::ffff:127.0.0.1]/k", "https://[::ffff:10.0.0.1]/k",
                                "ftp://keys.example.com/k"})
        EXPECT_FALSE(allowed(refused)) << refused;
    for (const char* passed : {"https://keys.example.com/k.pub", "https://172.32.0.1/k", "https://100.64.0.1/k",
                               "https://[2001:db8::1]/k", "https://github.com/alice.keys", "HTTPS://Keys.Example.com/k",
                               "https://1.2.3.4:8443/k", "https://local/k", "https://example.localhost.com/k"})
        EXPECT_TRUE(allowed(passed)) << passed;
}

TEST(DownloadSshKey, RefusedBeforeAnyConnection)
{
    // Without a scheme the text is no absolute address, so it fails in parsing and gets another
    // message than an address the rule refuses.
    EXPECT_EQ(download_error("keys.example.com/k"), "Invalid SSH key URL");
    EXPECT_EQ(download_error("https://127.0.0.1/k"), "SSH key URL is not allowed");
    EXPECT_EQ(download_error("http://keys.example.com/k"), "SSH key URL is not allowed");
}

TEST(DownloadSshKey, RedirectRuleChecksTargetsAndCountsRequests)
{
    // Taken from the client settings, so the test exercises the rule the download itself is
    // configured with.
    auto policy = key_download::key_client_settings().redirect_policy;
    auto url = [](const char* u) { return boost::urls::url(boost::urls::parse_uri(u).value()); };
    // The chain holds the addresses requested so far, starting with the original one.
    std::vector<boost::urls::url> chain = {url("https://a.example/k")};
    EXPECT_EQ(policy(url("https://b.example/k"), chain), tools::http::RedirectAction::follow);
    EXPECT_EQ(policy(url("http://b.example/k"), chain), tools::http::RedirectAction::stop);
    EXPECT_EQ(policy(url("https://10.0.0.1/k"), chain), tools::http::RedirectAction::stop);
    // With four addresses in the chain a further request is allowed, which makes five in all. With
    // five the same target is refused, so the limit is four redirects.
    while (chain.size() < 4)
        chain.push_back(url("https://a.example/k"));
    EXPECT_EQ(policy(url("https://b.example/k"), chain), tools::http::RedirectAction::follow);
    chain.push_back(url("https://a.example/k"));
    EXPECT_EQ(policy(url("https://b.example/k"), chain), tools::http::RedirectAction::stop);
}

TEST(FirstNonemptyLine, SkipsBlanksAndComments)
{
    // The indentation, trailing blanks and carriage return around the key are trimmed, and the
    // line after it is ignored.
    EXPECT_EQ(provisioning::first_nonempty_line("\n  \n# packaged key\n  " + KEY + "  \r\nsecond\n"), KEY);
    EXPECT_EQ(provisioning::first_nonempty_line("# a\n\n  # b\n"), std::nullopt);
    EXPECT_EQ(provisioning::first_nonempty_line(""), std::nullopt);
}

TEST(ProvisionSshKey, PackagedKeyAcceptedOrDeclinedOnce)
{
    Fixture accepted;
    // The scripted yes goes against the default no that run() is given, so the installation
    // follows the answer and not the default.
    accepted.ui.confirmations = {true};
    testing::internal::CaptureStdout();
    EXPECT_EQ(accepted.run(PACKAGED, false), KeyOutcome::installed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installed packaged Zerun SSH key for user alice.\n");
    EXPECT_EQ(accepted.ui.asked, std::vector<std::string>{"confirm|Install the packaged Zerun SSH key for alice?|no"});
    EXPECT_EQ(accepted.keys(), PACKAGED + "\n");

    // Declined: the paste prompt follows, and a retry never offers the packaged key again.
    Fixture declined;
    // The first answer declines the packaged key, the second accepts the retry after the bad
    // paste.
    declined.ui.confirmations = {false, true};
    // The first key is refused for its content; the second is installed with the blanks around it
    // removed.
    declined.ui.inputs = {"ssh-rsa AAAA old", "  " + KEY + "  "};
    testing::internal::CaptureStdout();
    EXPECT_EQ(declined.run(PACKAGED), KeyOutcome::installed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installed provided SSH key for user alice.\n");
    EXPECT_EQ(declined.ui.asked,
              (std::vector<std::string>{"confirm|Install the packaged Zerun SSH key for alice?|yes", PASTE,
                                        "message|SSH Key Provisioning Failed|Missing key algorithm", RETRY, PASTE}));
    EXPECT_EQ(declined.keys(), KEY + "\n");
}

TEST(ProvisionSshKey, KeysAlreadyThereStay)
{
    // The setup's calls (the root fall-back's install too) add to the keys an account has.
    Fixture f;
    ::mkdir((f.dir / ".ssh").c_str(), 0700);
    // Uses another key type than the pasted key, and the mode 0600 usual for this file.
    files_test::write_file(f.dir / ".ssh/authorized_keys", zerun_test::ECDSA_KEY + "\n", 0600);
    f.ui.confirmations = {true};
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.run(PACKAGED), KeyOutcome::installed);
    testing::internal::GetCapturedStdout();
    // The old line stays first and the new key is appended after it.
    EXPECT_EQ(f.keys(), zerun_test::ECDSA_KEY + "\n" + PACKAGED + "\n");
}

// A packaged key that can't be installed is not something the user can correct by typing again, so
// the error leaves the function and no retry is offered.
TEST(ProvisionSshKey, PackagedInstallFailureIsAnError)
{
    Fixture f;
    f.ui.confirmations = {true};
    try {
        f.run("ssh-rsa AAAA packaged");
        // Reached only if run() returns, which would otherwise let the test pass without checking
        // anything.
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Missing key algorithm");
    }
}

TEST(ProvisionSshKey, DownloadsAndGivingUp)
{
    Fixture f;
    // An empty paste leads to the address prompt, and the address is trimmed before the downloader
    // gets it.
    f.ui.inputs = {"", "  https://keys.example.com/alice.pub "};
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.run(std::nullopt), KeyOutcome::installed);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.downloads, std::vector<std::string>{"https://keys.example.com/alice.pub"});
    EXPECT_EQ(f.ui.asked, (std::vector<std::string>{PASTE, URL}));
    EXPECT_EQ(f.keys(), KEY + "\n");

    // A failed download shows its outermost message only; declining the retry gives up.
    Fixture failing;
    failing.download_failure = "SSH key URL is not allowed";
    // The address is not judged here; the fake download supplies the refusal text.
    failing.ui.inputs = {"", "https://10.0.0.1/k"};
    failing.ui.confirmations = {false};
    EXPECT_EQ(failing.run(std::nullopt), KeyOutcome::no_key);
    EXPECT_EQ(failing.ui.asked,
              (std::vector<std::string>{PASTE, URL, "message|SSH Key Download Failed|SSH key URL is not allowed", RETRY}));

    // Both prompts empty: the key is required; a retry starts at the paste prompt.
    Fixture empty;
    // Four inputs make two rounds of paste and address. The single blank shows that a text of
    // blanks counts as empty.
    empty.ui.inputs = {" ", "", "", ""};
    empty.ui.confirmations = {true, false};
    EXPECT_EQ(empty.run(std::nullopt), KeyOutcome::no_key);
    const std::string required = "message|SSH Key Required|An SSH public key is required for remote administration.";
    EXPECT_EQ(empty.ui.asked, (std::vector<std::string>{PASTE, URL, required, RETRY, PASTE, URL, required, RETRY}));
    // Giving up must leave the home untouched, without even an empty .ssh directory.
    EXPECT_FALSE(files_test::exists(empty.dir / ".ssh"));
}

TEST(WarnMissingSshKey, LogsAndOptionallyTells)
{
    // Set up before the call so that the warning is captured.
    zerun_test::LogCapture log;
    zerun_test::ScriptedDialogs quiet;
    // The returned access keeps the account name and says that it has no key. The warning is
    // logged even though the flag turns the dialog off.
    EXPECT_EQ(block_on(provisioning::warn_missing_ssh_key("alice", false, quiet.dialogs())), (SshAccess{"alice", false}));
    EXPECT_TRUE(quiet.asked.empty());
    EXPECT_TRUE(log->contains(log::Level::warn, provisioning::LOG_TARGET,
                              "No SSH key was configured for alice. Remote SSH access will be unavailable until a key is added."));

    // With the flag set the user is told as well, in a message that needs no scripted answer.
    zerun_test::ScriptedDialogs shown;
    EXPECT_EQ(block_on(provisioning::warn_missing_ssh_key("root", true, shown.dialogs())), (SshAccess{"root", false}));
    EXPECT_EQ(shown.asked, std::vector<std::string>{"message|SSH Key Not Configured|No SSH key was installed. SSH password "
                                                    "login is disabled, so remote access will not be possible until a key is added."});
}
