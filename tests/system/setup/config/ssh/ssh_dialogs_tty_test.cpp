// The administrator choice, the SSH port question and the key provisioning loop on the real
// dialogs, driven through a terminal emulator: keys in, the screens read back, the answer and
// the installed keys checked, the terminal's modes the same afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/tty_session.hpp"
#include "test_keys.hpp"

using zerun_test::TtySession;

namespace {

// Waits for the text on the screen, then sends the actions: key names, or "=TEXT" typed as it is.
struct Step {
    std::string ready;
    std::vector<std::string> actions;
};

struct Outcome {
    std::string result;
    std::string screen; // after the program ended: the normal screen with what it printed
    std::string keys;   // $TTY_DIR/home/.ssh/authorized_keys
};

Outcome drive(const std::vector<std::string>& args, const std::vector<Step>& steps)
{
    TtySession::Options o;
    o.columns = 120;
    o.rows = 30;
    TtySession s(zerun_test::tty_program_command("ssh_dialogs_tty", args), o);
    for (const Step& step : steps) {
        EXPECT_TRUE(s.wait_for(step.ready)) << "waiting for " << step.ready << "\n" << s.screen();
        for (const std::string& a : step.actions) {
            if (a.size() > 1 && a[0] == '=')
                s.type(a.substr(1));
            else
                s.keys({a});
        }
    }
    EXPECT_EQ(s.wait_exit(), 0) << s.screen();
    EXPECT_EQ(s.stty_before(), s.stty_after());
    EXPECT_FALSE(s.alternate_screen());
    return {s.file("result"), s.screen(), s.file("home/.ssh/authorized_keys")};
}

void expect_keygen_reads(const std::string& keys)
{
    zerun_test::TempDir dir;
    zerun_test::write_file(dir / "authorized_keys", keys);
    zerun_test::expect_keygen_reads_every_line(dir / "authorized_keys");
}

const std::string SELECT = "Select the administrator account for SSH key login";
const std::string PASTE = "Paste the SSH public key for alice (leave empty to provide a download URL)";
const std::string URL = "Provide an HTTPS URL to download the SSH key for alice";
const std::string RETRY = "Retry SSH key provisioning?";

} // namespace

TEST(SshDialogsTty, ChooseAdmin)
{
    ZERUN_REQUIRE_TTY_SESSION();
    // Sorted; Esc is answered with the requirement and the list comes back.
    Outcome chosen = drive({"choose", "bob", "alice", "carol", "alice"},
                           {{"carol", {"Escape"}},
                            {"Selecting an administrator account is required to continue the setup.", {"Enter"}},
                            {SELECT, {"Down", "Enter"}}});
    EXPECT_EQ(chosen.result, "ok: bob");

    Outcome nobody = drive({"choose"}, {{"No non-root user accounts were found.", {"Escape", "Enter"}}});
    EXPECT_EQ(nobody.result, "ok: none");

    // One name (twice): no dialog at all.
    EXPECT_EQ(drive({"choose", "alice", "alice"}, {}).result, "ok: alice");
}

TEST(SshDialogsTty, SshPort)
{
    ZERUN_REQUIRE_TTY_SESSION();
    const std::string ask = "Use default SSH port 22?";
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"default", {{ask, {"Enter"}}}, "ok: 22"},
        {"Esc on the question keeps the default", {{ask, {"Escape"}}}, "ok: 22"},
        {"another port", {{ask, {"Down", "Enter"}}, {"Enter SSH port", {"BSpace", "BSpace", "= 2222 ", "Enter"}}},
         "ok: 2222"},
        {"Esc in the input means 22", {{ask, {"Down", "Enter"}}, {"Enter SSH port", {"BSpace", "=9", "Escape"}}}, "ok: 22"},
        // A refused text ends the question with its message; nothing is asked again.
        {"not a number", {{ask, {"Up", "Enter"}}, {"Enter SSH port", {"=x", "Enter"}}},
         "error: Invalid SSH port number / invalid digit found in string"},
        {"too large", {{ask, {"Down", "Enter"}}, {"Enter SSH port", {"=2222", "Enter"}}},
         "error: Invalid SSH port number / number too large to fit in target type"},
        {"zero", {{ask, {"Down", "Enter"}}, {"Enter SSH port", {"BSpace", "BSpace", "=0", "Enter"}}},
         "error: SSH port must be between 1 and 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drive({"port"}, c.steps).result, c.result);
    }
}

TEST(SshDialogsTty, PackagedKey)
{
    ZERUN_REQUIRE_TTY_SESSION();
    const std::string offer = "Install the packaged Zerun SSH key for alice?";
    Outcome accepted = drive({"provision", zerun_test::PACKAGED_KEY, "yes"}, {{offer, {"Enter"}}});
    EXPECT_EQ(accepted.result, "ok: installed");
    EXPECT_NE(accepted.screen.find("Installed packaged Zerun SSH key for user alice."), std::string::npos)
        << accepted.screen;
    EXPECT_EQ(accepted.keys, zerun_test::PACKAGED_KEY + "\n");
    expect_keygen_reads(accepted.keys);

    // Offered with No as the default (root's offer): Esc declines, the paste prompt follows.
    Outcome declined = drive({"provision", zerun_test::PACKAGED_KEY, "no"},
                             {{offer, {"Escape"}}, {PASTE, {"=" + zerun_test::ECDSA_KEY, "Enter"}}});
    EXPECT_EQ(declined.result, "ok: installed");
    EXPECT_NE(declined.screen.find("Installed provided SSH key for user alice."), std::string::npos) << declined.screen;
    EXPECT_EQ(declined.keys, zerun_test::ECDSA_KEY + "\n");
    expect_keygen_reads(declined.keys);
}

TEST(SshDialogsTty, PasteAndAddressWithRetries)
{
    ZERUN_REQUIRE_TTY_SESSION();
    // A refused key, then a refused address, then a key pasted with blanks around it; the
    // packaged key declined first is never offered again.
    Outcome installed = drive(
        {"provision", zerun_test::PACKAGED_KEY, "yes"},
        {{"Install the packaged Zerun SSH key for alice?", {"Down", "Enter"}},
         {PASTE, {"=ssh-rsa " + zerun_test::RSA_DATA + " carol@old", "Enter"}},
         {"Missing key algorithm", {"Enter"}},
         {RETRY, {"Enter"}},
         {PASTE, {"Enter"}},
         {URL, {"=https://127.0.0.1/alice.pub", "Enter"}},
         {"SSH key URL is not allowed", {"Enter"}},
         {RETRY, {"Escape"}}, // Esc gives the default, Yes
         {PASTE, {"=  rsa-sha2-512 " + zerun_test::RSA_DATA + "   carol@old  ", "Enter"}}});
    EXPECT_EQ(installed.result, "ok: installed");
    EXPECT_EQ(installed.keys, "rsa-sha2-512 " + zerun_test::RSA_DATA + " carol@old\n");
    expect_keygen_reads(installed.keys);
    EXPECT_NE(installed.screen.find("Installed provided SSH key for user alice."), std::string::npos);

    // Nothing given anywhere, an address that is no URL, then giving up.
    Outcome given_up = drive({"provision", "@none", "yes"},
                             {{PASTE, {"Escape"}},
                              {URL, {"Escape"}},
                              {"An SSH public key is required for remote administration.", {"Enter"}},
                              {RETRY, {"Enter"}},
                              {PASTE, {"Enter"}},
                              {URL, {"=keys.example.com/alice.pub", "Enter"}},
                              {"Invalid SSH key URL", {"Enter"}},
                              {RETRY, {"Down", "Enter"}}});
    EXPECT_EQ(given_up.result, "ok: no_key");
    EXPECT_EQ(given_up.keys, "");
}
