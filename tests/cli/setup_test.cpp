// The `setup` command of the real binary inside the sandbox, driven through its full-screen
// dialogs in a terminal of its own: the sections it runs, the reboot question after them (the
// reboot itself always lands in a fake systemctl), the refusals before anything is touched, and
// after a whole configuration section a real sshd on the written configuration that takes the
// administrator's key and no password. Every run compares the overlays' upper directories before
// and after the binary, so a file written that should not be shows up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "support/overlay_changes.hpp"
#include "support/sandbox.hpp"
#include "support/tty_session.hpp"

using zerun_test::read_file;
using zerun_test::Sandbox;
using zerun_test::shell_quote;
using zerun_test::TtySession;
using Changes = std::set<std::string>;

namespace {

const std::string ROOT_ERROR =
    "Error: The operation requires root privileges. Please run the program as root or with sudo.\n";
const std::string REBOOT_QUESTION = "Reboot now to finalize network and SSH configuration changes?";
const std::string CLEAR_SCREEN = "\x1b[2J";

// Every run: systemctl is the recording fake wherever it is looked for (on PATH and at its fixed
// path), so not even a call by absolute path can reboot anything; the run stops at once when
// that is not so. The fixed path is written only once /usr is seen to be an overlay, so a
// sandbox made without it stops here instead of replacing the host's program.
const std::string FAKE_SYSTEMCTL = "#!/bin/sh\n"
                                   "echo \"$*\" >> /run/sandbox/calls/systemctl\n"
                                   "[ \"$1\" = reboot ] && [ -e /run/sandbox/reboot-fails ] && "
                                   "{ echo 'Failed to reboot: access denied' >&2; exit 1; }\n"
                                   "exit 0\n";
const std::string GUARD = "grep -q '^overlay /etc overlay ' /proc/self/mounts || exit 91\n"
                          "grep -q '^overlay /usr overlay ' /proc/self/mounts || exit 92\n"
                          "cp /run/sandbox/bin/systemctl /usr/bin/systemctl\n"
                          "[ \"$(command -v systemctl)\" = /run/sandbox/bin/systemctl ] || exit 90\n";

// The uplink the network section looks at (as in the network section's own tests).
const std::string NETWORK_HOST = "ip link add eth9 type veth peer name eth9p\n"
                                 "ip link set eth9 up && ip link set eth9p up\n"
                                 "ip addr add 192.0.2.10/24 dev eth9\n"
                                 "ip route add default via 192.0.2.1\n"
                                 "mkdir -p /etc/network/interfaces.d\n"
                                 "printf 'auto lo\\niface lo inet loopback\\nsource /etc/network/interfaces.d/*\\n'"
                                 " > /etc/network/interfaces\n";

// One sandbox with /usr as an overlay, the fake systemctl, and the binary's run in a terminal:
// the fixture lines run first, then the test takes its snapshot of the upper directories, then
// `WRAPPER zerun-server setup ARGS` runs (its status in $TTY_DIR/rc), then the lines of `after`.
struct SetupRun {
    Sandbox box{true};
    std::unique_ptr<TtySession> session;
    zerun_test::OverlaySnapshot before;

    SetupRun(const std::string& fixture, const std::string& args, const std::string& after = "",
             const std::string& wrapper = "")
    {
        box.add_fake("systemctl", FAKE_SYSTEMCTL);
        TtySession::Options o;
        o.sandbox = &box;
        o.columns = 100;
        o.rows = 30;
        session = std::make_unique<TtySession>(
            "set -e\n" + GUARD + fixture + ": > \"$TTY_DIR/ready\"\n" +
                "while [ ! -e \"$TTY_DIR/snapped\" ]; do sleep 0.02; done\nset +e\n" + wrapper +
                shell_quote(zerun_test::zerun_binary()) +
                " setup " + args + "\necho $? > \"$TTY_DIR/rc\"\n" + after,
            o);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(dir() + "/ready")) {
            if (std::chrono::steady_clock::now() > deadline || session->wait_exit(std::chrono::milliseconds(0))) {
                ADD_FAILURE() << "the fixture did not finish: " << session->screen();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        before = zerun_test::overlay_snapshot(upper());
        zerun_test::write_file(dir() + "/snapped", "");
    }

    // The session's directory on this side (the one file() reads from).
    std::string dir() const
    {
        for (const auto& e : std::filesystem::directory_iterator(box.state_dir()))
            if (e.path().filename().string().starts_with("tty-"))
                return e.path().string();
        return box.state_dir();
    }
    std::string upper() const { return box.state_dir() + "/upper"; }
    Changes changes() const { return zerun_test::overlay_changes(before, zerun_test::overlay_snapshot(upper())); }

    // Waits for the text, then a little longer (a key sent together with the dialog's first
    // frame could be read before it), and sends the keys. Once a wait has failed, the later ones
    // are not waited for.
    void answer(const std::string& ready, const std::vector<std::string>& keys) const
    {
        if (testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(session->wait_for(ready, std::chrono::seconds(60))) << ready << "\n" << session->screen();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        session->keys(keys);
    }
    void type(const std::string& ready, const std::string& text) const
    {
        answer(ready, {});
        session->type(text);
    }
    // The binary's exit status, once the whole command has ended.
    std::string status() const
    {
        if (!session->wait_exit(std::chrono::seconds(120)))
            return "still running:\n" + session->screen();
        std::string rc = session->file("rc");
        while (!rc.empty() && rc.back() == '\n')
            rc.pop_back();
        return rc;
    }
    // Whether the screen was cleared after the last dialog left the alternate screen.
    bool screen_cleared_last() const
    {
        const std::string out = session->output_log();
        const std::size_t clear = out.rfind(CLEAR_SCREEN);
        return clear != std::string::npos && clear > out.rfind("\x1b[?1049l");
    }
    std::string systemctl() const { return box.calls("systemctl"); }
    std::string log() const { return read_file(box.state_dir() + "/log/zerun/zerun.log"); }
    std::string etc(const std::string& path) const { return read_file(upper() + "/etc/" + path); }
};

// The network section's three dialogs answered with their first entries.
void answer_network(const SetupRun& run)
{
    run.answer("Select IPv4 configuration mode", {"Enter"});
    run.answer("Select IPv6 configuration mode", {"Enter"});
    run.answer("allow-hotplug", {"Enter"});
}

const Changes NETWORK_FILES = {"/etc/network/interfaces.d/eth9"};

} // namespace

// Every section refuses an unprivileged user with the root message, before any dialog and with
// nothing written (not even the program log).
TEST(SetupCommand, UnprivilegedUserIsRefusedBeforeAnything)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    box.add_fake("systemctl", FAKE_SYSTEMCTL);
    for (const std::string section : {"", "all", "network", "packages", "config", "Config-typo"}) {
        SCOPED_TRACE(section);
        const auto before = zerun_test::overlay_snapshot(box.state_dir() + "/upper");
        // No controlling terminal either: a dialog reached by mistake fails instead of waiting.
        auto r = box.run("setsid -w " + shell_quote(zerun_test::zerun_binary()) + " setup " + section +
                             " </dev/null; echo status=$?; test -e /var/log/zerun && echo log-written || true",
                         65534);
        if (section == "Config-typo") {
            // Not a section name: the parser refuses it before anything runs.
            EXPECT_EQ(r.out, "status=2\n");
            continue;
        }
        EXPECT_EQ(r.err, ROOT_ERROR);
        EXPECT_EQ(r.out, "status=1\n");
        EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot(box.state_dir() + "/upper")),
                  Changes{});
    }
    EXPECT_EQ(box.calls("systemctl"), "");
}

// Without any terminal the first dialog cannot open: the command fails with the dialog layer's
// error and the section has written nothing; no reboot question, no screen clearing.
TEST(SetupCommand, WithoutATerminalTheFirstDialogFails)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box(true);
    box.add_fake("systemctl", FAKE_SYSTEMCTL);
    auto prepared = box.run(GUARD + NETWORK_HOST);
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    const auto before = zerun_test::overlay_snapshot(box.state_dir() + "/upper");
    // Each run has a network namespace of its own: the uplink is made again (the files stay).
    auto r = box.run(NETWORK_HOST + "setsid -w " + shell_quote(zerun_test::zerun_binary()) + " setup network </dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: enable raw mode\n\nCaused by:\n")) << r.err;
    // What the section found was printed before the dialog; the screen is never cleared.
    EXPECT_TRUE(r.out.starts_with("Configuring interface eth9\n")) << r.out;
    EXPECT_EQ(r.out.find(CLEAR_SCREEN), std::string::npos);
    EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot(box.state_dir() + "/upper")), Changes{});
    EXPECT_EQ(box.calls("systemctl"), "");
}

// The reboot question after the network section: Yes runs `systemctl reboot` (and a failing one
// fails the command with its cause), No and Esc run nothing. The terminal ends in the mode it
// started in, and the screen is cleared after every run that succeeded.
TEST(SetupCommand, RebootQuestionAfterTheNetworkSection)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    struct Case {
        std::string name;
        std::vector<std::string> keys;
        bool reboot_fails;
        std::string status;
        std::string systemctl;
    };
    const std::vector<Case> cases = {
        {"yes", {"Up", "Enter"}, false, "0", "reboot\n"},
        {"no (the default)", {"Enter"}, false, "0", ""},
        {"Esc gives the default", {"Escape"}, false, "0", ""},
        {"yes, reboot refused", {"Up", "Enter"}, true, "1", "reboot\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun run(NETWORK_HOST + (c.reboot_fails ? ": > /run/sandbox/reboot-fails\n" : ""), "network");
        answer_network(run);
        run.answer(REBOOT_QUESTION, c.keys);
        ASSERT_EQ(run.status(), c.status) << run.session->screen();
        EXPECT_EQ(run.systemctl(), c.systemctl);
        EXPECT_EQ(run.changes(), NETWORK_FILES);
        EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
        EXPECT_FALSE(run.session->alternate_screen());
        // The word the other tests look for to tell that the question never came.
        EXPECT_NE(run.session->output_log().find("finalize"), std::string::npos);
        const std::string screen = run.session->screen();
        if (c.reboot_fails) {
            EXPECT_NE(screen.find("Error: Failed to initiate system reboot"), std::string::npos) << screen;
            EXPECT_NE(screen.find("Failed to reboot: access denied"), std::string::npos) << screen;
        }
        // After a failure the screen keeps what it shows.
        EXPECT_EQ(run.screen_cleared_last(), !c.reboot_fails);
        const bool asked_to_reboot = c.systemctl == "reboot\n";
        EXPECT_EQ(run.log().find("Reboot requested after setup, invoking systemctl reboot.") != std::string::npos,
                  asked_to_reboot);
    }
}

// Standard input not a terminal while one is there to talk to: the dialogs still work (on the
// controlling terminal), the reboot question is skipped with its record, and the screen is
// cleared.
TEST(SetupCommand, NotInteractiveSkipsTheRebootQuestion)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    SetupRun run(NETWORK_HOST, "network </dev/null");
    answer_network(run);
    ASSERT_EQ(run.status(), "0") << run.session->screen();
    EXPECT_EQ(run.session->output_log().find("finalize"), std::string::npos);
    EXPECT_EQ(run.systemctl(), "");
    EXPECT_EQ(run.changes(), NETWORK_FILES);
    EXPECT_NE(run.log().find("Skipping reboot prompt because setup is not running in an interactive terminal."),
              std::string::npos)
        << run.log();
    EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
    EXPECT_TRUE(run.screen_cleared_last());
}

// TERM unset or "dumb" becomes "linux" for the dialogs and for every program setup runs; any
// other value stays.
TEST(SetupCommand, TermFallsBackToLinux)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    const std::string term_recorder = "cp /run/sandbox/bin/systemctl /run/sandbox/bin/real-systemctl\n"
                                      "printf '#!/bin/sh\\necho \"TERM=${TERM-unset}\" >> /run/sandbox/calls/term\\n"
                                      "exec /run/sandbox/bin/real-systemctl \"$@\"\\n' > /run/sandbox/bin/systemctl\n"
                                      "chmod 0755 /run/sandbox/bin/systemctl\n";
    struct Case {
        std::string wrapper;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {"TERM=dumb ", "TERM=linux\n"},
        {"env -u TERM ", "TERM=linux\n"},
        {"TERM=Dumb ", "TERM=Dumb\n"},
        {"", "TERM=xterm-256color\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrapper);
        SetupRun run(NETWORK_HOST + term_recorder, "network", "", c.wrapper);
        answer_network(run);
        run.answer(REBOOT_QUESTION, {"Up", "Enter"});
        ASSERT_EQ(run.status(), "0") << run.session->screen();
        EXPECT_EQ(run.box.calls("term"), c.seen);
        EXPECT_EQ(run.systemctl(), "reboot\n");
    }
}

namespace {

// A host for the configuration section: one login account, admin (with a password, which SSH must
// not take), the packaged SSH key made here with its private half kept for the login at the end,
// the packaged signing key, the packaged managed-files list, Debian 12's stock sshd_config and
// jail.conf, host keys of the sandbox's own, the netfilter-persistent rules directory, and the
// blocklist switched off (the sandbox has no network).
std::string config_host()
{
    const std::string fixtures = std::string(ZERUN_TEST_SOURCE_DIR) + "/fixtures/setup/";
    const std::string packaging = std::string(ZERUN_TEST_SOURCE_DIR) + "/../packaging/assets/";
    return "awk -F: '$3 < 1000 || $3 >= 65534' /etc/passwd > /tmp/passwd && cat /tmp/passwd > /etc/passwd\n"
           "useradd -m -d /home/admin -s /bin/bash admin\n"
           "echo admin:not-a-login-secret | chpasswd\n"
           "mkdir -p /usr/share/zerun/assets/keys /usr/share/zerun/assets/config /etc/iptables /etc/zerun\n"
           "cp " + shell_quote(packaging + "config/zerun.cfg") + " /usr/share/zerun/assets/config/zerun.cfg\n"
           "ssh-keygen -q -t ed25519 -N '' -C zerun-packaged -f /tmp/packaged_key\n"
           "cp /tmp/packaged_key.pub /usr/share/zerun/assets/keys/zerun_default.pub\n"
           "mkdir -m 700 -p /tmp/maker\n"
           "GNUPGHOME=/tmp/maker gpg -q --batch --passphrase '' --quick-gen-key 'Zerun-Server' ed25519 sign never\n"
           "GNUPGHOME=/tmp/maker gpg -q --batch --armor --export 'Zerun-Server' > "
           "/usr/share/zerun/assets/keys/Zerun-Server_public.asc\n"
           "cp " + shell_quote(fixtures + "sshd_config.debian12") + " /etc/ssh/sshd_config\n"
           "rm -f /etc/ssh/sshd_config.d/* /etc/ssh/ssh_host_*\n"
           "ssh-keygen -A\n"
           "cp " + shell_quote(fixtures + "jail.conf.debian12") + " /etc/fail2ban/jail.conf\n"
           "rm -f /etc/fail2ban/jail.local /etc/fail2ban/jail.d/*\n"
           "printf 'blocklist_enabled: false\\n' > /etc/zerun/config.yml\n";
}

// After the run: sshd's own reading of the written configuration ($TTY_DIR/effective), the running
// INPUT rules of both families ($TTY_DIR/input), a real sshd on that configuration in the
// sandbox's network namespace, and three logins on 127.0.0.1:2222 with their results in $TTY_DIR: USER with the packaged key
// (key-USER), the same with a password only (password-USER), and the other account with the key.
std::string ssh_logins(const std::string& user, const std::string& other)
{
    const std::string opts = "-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                             "-o ConnectTimeout=10 -o LogLevel=ERROR -p 2222 ";
    auto login = [&](const std::string& name, const std::string& how, const std::string& account) {
        return "ssh " + opts + how + " " + account + "@127.0.0.1 'echo logged-in-as-$(id -un)' > \"$TTY_DIR/" +
               name + "\" 2>&1; echo \"status=$?\" >> \"$TTY_DIR/" + name + "\"\n";
    };
    return "/usr/sbin/sshd -T -f /etc/ssh/sshd_config | grep -E '^(port|permitrootlogin|passwordauthentication) '"
           " | sort > \"$TTY_DIR/effective\"\n"
           "iptables -S INPUT > \"$TTY_DIR/input\"; ip6tables -S INPUT >> \"$TTY_DIR/input\"\n"
           "/usr/sbin/sshd -D -e -f /etc/ssh/sshd_config 2> \"$TTY_DIR/sshd.log\" &\nsshd_pid=$!\n"
           "for i in $(seq 100); do ss -ltn | grep -q ':2222 ' && break; sleep 0.1; done\n" +
           login("key-" + user, "-i /tmp/packaged_key -o PreferredAuthentications=publickey", user) +
           login("password-" + user, "-o PreferredAuthentications=password -o PubkeyAuthentication=no", user) +
           login("key-" + other, "-i /tmp/packaged_key -o PreferredAuthentications=publickey", other) +
           "kill $sshd_pid; wait $sshd_pid\n";
}

// What every configuration section writes on the overlays: the managed-files list, the zerun
// group (with the shadow tools' backups), the signing key in root's keyring (and the sockets of
// the agent gpg starts), the banners of /etc/profile and root's profile, the history rule, the
// sudo logging drop-in, sshd_config, jail.local and the saved firewall rules.
const Changes CONFIG_FILES = {
    "/etc/zerun/zerun.cfg",
    "/etc/group", "/etc/group-", "/etc/gshadow", "/etc/gshadow-",
    "/root/.gnupg/pubring.kbx", "/root/.gnupg/pubring.kbx~", "/root/.gnupg/trustdb.gpg",
    "/root/.gnupg/S.gpg-agent", "/root/.gnupg/S.gpg-agent.browser", "/root/.gnupg/S.gpg-agent.extra",
    "/root/.gnupg/S.gpg-agent.ssh",
    "/etc/profile", "/root/.profile",
    "/etc/bash.bashrc",
    "/etc/sudoers.d/zerun-defaults",
    "/etc/ssh/sshd_config",
    "/etc/fail2ban/jail.local",
    "/etc/iptables/rules.v4", "/etc/iptables/rules.v6",
};

// The rules saved before sshd moves (the save checks its boot-time service), sshd and fail2ban
// restarted, the firewall saved again.
const std::string CONFIG_SYSTEMCTL = "is-enabled netfilter-persistent\nrestart ssh\nrestart fail2ban\n"
                                     "is-enabled netfilter-persistent\n";

// The configuration section from its first dialog to the reboot question: the packaged key for
// admin (or refused, and then the root fall-back), port 2222.
void answer_config(const SetupRun& run, bool root_fallback)
{
    if (!root_fallback) {
        run.answer("Install the packaged Zerun SSH key for admin?", {"Enter"});
    } else {
        run.answer("Install the packaged Zerun SSH key for admin?", {"Down", "Enter"});
        run.answer("Paste the SSH public key for admin", {"Enter"});
        run.answer("Provide an HTTPS URL to download the SSH key for admin", {"Enter"});
        run.answer("An SSH public key is required for remote administration.", {"Enter"});
        run.answer("Retry SSH key provisioning?", {"Down", "Enter"});
        run.answer("No SSH key was installed for the selected administrator.", {"Enter"});
        run.answer("You can install the packaged SSH key for root as a fallback.", {"Enter"});
        run.answer("Install the packaged root fallback key now?", {"Up", "Enter"});
    }
    run.answer("Use default SSH port 22?", {"Down", "Enter"});
    run.answer("Enter SSH port", {"BSpace", "BSpace"});
    run.type("Enter SSH port", "2222");
    run.session->keys({"Enter"});
    run.answer(REBOOT_QUESTION, {"Enter"});
}

} // namespace

// `setup config` on a stock Debian 12 configuration, the key going to admin or, refused there, to
// root as the fall-back: every step done, exactly the files of the steps written, and a real sshd
// on the result lets the key's account in on port 2222 while it offers no password login and
// keeps the other account out.
TEST(SetupCommand, ConfigSectionGivesKeyOnlySshOnTheChosenPort)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    struct Case {
        bool root_fallback;
        std::string permit_root;  // as sshd -T names it ("without-password" is prohibit-password)
        std::string user;   // gets the key
        std::string other;  // has none
        Changes own_files;  // besides CONFIG_FILES
    };
    const std::vector<Case> cases = {
        {false, "no", "admin", "root",
         {"/home/admin/.ssh/authorized_keys", "/home/admin/.profile", "/etc/sudoers.d/zerun-admin"}},
        {true, "without-password", "root", "admin", {"/root/.ssh/authorized_keys"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        SetupRun run(config_host(), "config", ssh_logins(c.user, c.other));
        answer_config(run, c.root_fallback);
        ASSERT_EQ(run.status(), "0") << run.session->screen() << run.log();
        EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
        EXPECT_FALSE(run.session->alternate_screen());

        EXPECT_EQ(run.session->file("effective"),
                  "passwordauthentication no\npermitrootlogin " + c.permit_root + "\nport 2222\n");
        // Both families drop by default and accept the new port, and only that one.
        auto input = [](const std::string& icmp) {
            return "-P INPUT DROP\n-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
                   "-A INPUT -m comment --comment Blocklist -j BLOCKLIST\n"
                   "-A INPUT -i lo -m comment --comment \"Interface lo\" -j ACCEPT\n"
                   "-A INPUT -p tcp -m tcp --dport 2222 -m comment --comment SSH -j ACCEPT\n"
                   "-A INPUT -p " + icmp + " -m comment --comment ICMP -j ACCEPT\n";
        };
        EXPECT_EQ(run.session->file("input"), input("icmp") + input("ipv6-icmp"));
        EXPECT_EQ(run.session->file("key-" + c.user), "logged-in-as-" + c.user + "\nstatus=0\n")
            << run.session->file("sshd.log");
        // The server offers public keys only: no password is ever asked for.
        EXPECT_NE(run.session->file("password-" + c.user).find("Permission denied (publickey)."), std::string::npos)
            << run.session->file("password-" + c.user);
        EXPECT_NE(run.session->file("key-" + c.other).find("Permission denied (publickey)."), std::string::npos)
            << run.session->file("key-" + c.other);

        EXPECT_EQ(run.systemctl(), CONFIG_SYSTEMCTL);
        Changes expected = CONFIG_FILES;
        expected.insert(c.own_files.begin(), c.own_files.end());
        EXPECT_EQ(run.changes(), expected);
    }
}

namespace {

// The package tools as the bootstrap and the packages section meet them: Debian 12, every row of
// the catalogue installed but htop (which its checklist row selects by default) in the status file
// the real dpkg-query reads, a fake apt-get that records its calls and marks what it installs, fake
// locale tools, apt-cache, chronyc and the GeoIP programs, and no Secure Boot variable.
const std::string PACKAGE_HOST =
    "S=/run/sandbox\n"
    "rm -f /etc/os-release; printf 'ID=debian\\nVERSION_ID=\"12\"\\n' > /etc/os-release\n"
    "printf '# en_GB.UTF-8 UTF-8\\n#de_DE.UTF-8 UTF-8\\n' > /etc/locale.gen\n"
    ": > /var/lib/dpkg/status\n"
    "for p in bash-completion bc bzip2 curl debhelper dh-dkms dnsutils fail2ban gdebi-core gnupg ipcalc-ng "
    "iptables iptables-persistent jq default-mysql-client-core yq ncdu net-tools ntp openssh-server pwgen "
    "qemu-guest-agent resolvconf rsyslog screen speedtest sudo tree vim wget zip traceroute zstd; do "
    "printf 'Package: %s\\nStatus: install ok installed\\nArchitecture: amd64\\nVersion: 1\\n"
    "Maintainer: t <t@example.org>\\nDescription: x\\n\\n' $p >> /var/lib/dpkg/status; done\n"
    "cat > $S/bin/apt-get <<'FAKE'\n#!/bin/bash\necho \"$*\" >> /run/sandbox/calls/apt-get\n"
    "if [ \"$1\" = install ]; then pkg=${!#}; printf 'Package: %s\\nStatus: install ok installed\\n"
    "Architecture: amd64\\nVersion: 1\\nMaintainer: t <t@example.org>\\nDescription: x\\n\\n' $pkg >> "
    "/var/lib/dpkg/status; fi\nexit 0\nFAKE\n"
    "chmod 755 $S/bin/apt-get\n"
    "for f in apt-cache locale-gen update-locale dpkg-reconfigure modprobe dkms modinfo chronyc resolvconf; do "
    "printf '#!/bin/sh\\necho \"$*\" >> /run/sandbox/calls/%s\\n' $f > $S/bin/$f; chmod 755 $S/bin/$f; done\n"
    "mount -t tmpfs tmpfs /sys/firmware\n";

// The bootstrap's update and upgrade, then htop installed.
const std::string APT_CALLS = "update\nupgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold\n"
                              "install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold htop\n";
// The locales enabled, the GeoIP answer stored, and htop marked installed (by the fake apt-get).
const Changes PACKAGE_FILES = {"/etc/locale.gen", "/etc/zerun/config.yml", "/var/lib/dpkg/status"};

// The bootstrap, the checklist taken as offered (htop), GeoIP declined.
void answer_packages(const SetupRun& run)
{
    run.answer("[x]   htop", {"Enter"});
    run.answer("Enable GeoIP-based firewall restrictions?", {"Enter"});
}

} // namespace

// `setup packages` runs the bootstrap and the packages section and is never followed by the reboot
// question; the screen is cleared at the end and the terminal is as it was.
TEST(SetupCommand, PackagesSectionHasNoRebootQuestion)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    SetupRun run(PACKAGE_HOST, "packages");
    answer_packages(run);
    ASSERT_EQ(run.status(), "0") << run.session->screen() << run.log();
    EXPECT_EQ(run.session->output_log().find("finalize"), std::string::npos);
    EXPECT_EQ(run.systemctl(), "");
    EXPECT_EQ(run.box.calls("apt-get"), APT_CALLS);
    EXPECT_EQ(run.box.calls("locale-gen"), "\n");
    EXPECT_EQ(run.changes(), PACKAGE_FILES);
    EXPECT_EQ(run.etc("locale.gen"), "en_GB.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n");
    // Written from the default document, as there was none.
    EXPECT_EQ(run.etc("zerun/config.yml"), "log_level: info\nupdate_time: \"03:00\"\ntrim_logs: []\n"
                                           "geoip_enabled: false\nblocklist_enabled: true\n");
    EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
    EXPECT_TRUE(run.screen_cleared_last());
}

// `setup` with no section: bootstrap, network, packages and configuration in this order in one
// run, then the reboot question (declined). The overlays then hold exactly the files of the
// sections, and the terminal is as it was.
TEST(SetupCommand, WholeSetupRunsEverySectionInOrder)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    SetupRun run(NETWORK_HOST + PACKAGE_HOST + config_host(), "");
    answer_network(run);
    answer_packages(run);
    answer_config(run, false);
    ASSERT_EQ(run.status(), "0") << run.session->screen() << run.log();
    EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
    EXPECT_FALSE(run.session->alternate_screen());
    EXPECT_EQ(run.systemctl(), CONFIG_SYSTEMCTL);
    EXPECT_EQ(run.box.calls("apt-get"), APT_CALLS);
    Changes expected = CONFIG_FILES;
    expected.insert(NETWORK_FILES.begin(), NETWORK_FILES.end());
    expected.insert(PACKAGE_FILES.begin(), PACKAGE_FILES.end());
    expected.insert({"/home/admin/.ssh/authorized_keys", "/home/admin/.profile", "/etc/sudoers.d/zerun-admin"});
    EXPECT_EQ(run.changes(), expected);
}
