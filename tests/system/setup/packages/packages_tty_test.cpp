// The packages section in a terminal of its own inside the sandbox: the checklist, the selection
// applied with the real package tasks, the failure screen, the speed-test script, and the GeoIP
// step. The real dpkg-query reads a fixture status file in the /var overlay, which the fake apt-get
// edits; apt-get, apt-cache, systemctl, modprobe, dkms, modinfo and uname are fakes that record
// their calls, and /sys/firmware is a private tmpfs that holds the Secure Boot variable when a
// test gives one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <thread>

#include "support/helpers.hpp"
#include "support/sandbox.hpp"
#include "support/tty_session.hpp"

using zerun_test::read_file;
using zerun_test::TtySession;

namespace {

std::string program() { return std::string(ZERUN_TTY_PROGRAM_DIR) + "/packages_tty"; }

// Every package whose name is listed is installed in the fixture status file.
const std::string MANDATORY_BUT_SUDO = "curl fail2ban gnupg iptables iptables-persistent openssh-server resolvconf rsyslog";
const std::string GEOIP_PACKAGES = "geoip-database libgeoip1 libnet-cidr-lite-perl libtext-csv-xs-perl "
                                   "xtables-addons-common xtables-addons-dkms linux-headers-amd64";

// The host as the section finds it. The fakes record "$*" per call in calls/NAME. apt-get install
// (also with --reinstall) fails for a package with a file fail-NAME, otherwise marks it installed;
// apt-get update fails while fail-update exists; installing a package with a file slow-NAME takes
// a second.
std::string host_setup(const std::string& installed, const std::string& extra)
{
    return "set -e\nS=/run/sandbox\nmkdir -p $S/calls\n"
           "rm -f /etc/os-release; printf 'ID=debian\\nVERSION_ID=\"12\"\\n' > /etc/os-release\n"
           ": > /var/lib/dpkg/status\n"
           "for p in " + installed + "; do printf 'Package: %s\\nStatus: install ok installed\\nArchitecture: amd64\\n"
           "Version: 1\\nMaintainer: t <t@example.org>\\nDescription: x\\n\\n' $p >> /var/lib/dpkg/status; done\n"
           "rec='mkdir -p /run/sandbox/calls; echo \"$*\" >> /run/sandbox/calls/$(basename $0)'\n"
           "cat > $S/bin/apt-get <<'FAKE'\n#!/bin/bash\nS=/run/sandbox\necho \"$*\" >> $S/calls/apt-get\n"
           "[ -t 0 ] && echo tty >> $S/calls/apt-get.stdin\n"
           "pkg=${!#}\n"
           "if [ \"$1\" = update ]; then [ -e $S/fail-update ] && { echo 'E: update failed in fake' >&2; exit 100; }; exit 0; fi\n"
           "if [ \"$1\" = install ]; then\n"
           "  [ -e $S/fail-$pkg ] && { echo \"E: Unable to locate package $pkg\" >&2; exit 100; }\n"
           "  [ -e $S/slow-$pkg ] && sleep 1\n"
           "  grep -qx \"Package: $pkg\" /var/lib/dpkg/status || printf 'Package: %s\\nStatus: install ok installed\\n"
           "Architecture: amd64\\nVersion: 1\\nMaintainer: t <t@example.org>\\nDescription: x\\n\\n' $pkg >> /var/lib/dpkg/status\n"
           "fi\nexit 0\nFAKE\n"
           "chmod 755 $S/bin/apt-get\n"
           "for f in apt-cache systemctl modprobe dkms modinfo chronyc resolvconf; do printf '#!/bin/bash\\n%s\\nexit 0\\n' \"$rec\" > $S/bin/$f; chmod 755 $S/bin/$f; done\n"
           "printf '#!/bin/bash\\necho 6.1.0-18-amd64\\n' > $S/bin/uname; chmod 755 $S/bin/uname\n"
           "mount -t tmpfs tmpfs /sys/firmware\n" +
           extra;
}

struct TtyRun {
    zerun_test::Sandbox box{true};
    std::unique_ptr<TtySession> session;

    TtyRun(const std::string& setup, const std::string& args)
    {
        TtySession::Options o;
        o.sandbox = &box;
        o.columns = 110;
        o.rows = 50;
        session = std::make_unique<TtySession>(setup + "'" + program() + "' " + args + "\n", o);
    }
    void answer(const std::string& ready, const std::vector<std::string>& keys) const
    {
        ASSERT_TRUE(session->wait_for(ready)) << session->screen();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        session->keys(keys);
    }
    std::string calls(const std::string& name) const { return read_file(box.state_dir() + "/calls/" + name); }
    std::string result() const { return session->file("result"); }
    std::string log() const { return session->file("log"); }
    std::string config() const { return read_file(box.state_dir() + "/upper/etc/zerun/config.yml"); }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string APT_OPTIONS = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";

} // namespace

TEST(PackagesTty, ChecklistReinstallFailureAndSpeedtest)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    // speedtest installed, so its script is deployed from the packaged copy; jq cannot be had.
    TtyRun run(host_setup(MANDATORY_BUT_SUDO + " htop speedtest " + GEOIP_PACKAGES,
                          "touch $S/fail-jq\nrm -rf /usr/sbin/dkms /usr/bin/dkms /usr/libexec/xtables-addons\n"
                          "mkdir -p /usr/share/zerun/assets/scripts\n"
                          "printf '#!/bin/sh\\n#Version: 1.0\\n# Power: [0700]\\necho speed\\n' > "
                          "/usr/share/zerun/assets/scripts/speedtest.sh\n"),
               "section");
    ASSERT_TRUE(run.session->wait_for("Packages")) << run.session->screen();
    // Missing mandatory sudo is locked and selected; installed rows start unselected.
    ASSERT_TRUE(run.session->wait_for("[x]!  sudo")) << run.session->screen();
    std::string screen = run.session->screen();
    EXPECT_TRUE(has(screen, "[ ]!i openssh-server")) << screen;
    EXPECT_TRUE(has(screen, "[ ] i htop")) << screen;
    EXPECT_TRUE(has(screen, "[x]   jq")) << screen;
    EXPECT_FALSE(has(screen, "chrony")) << "Debian 12 has no chrony row";
    // `a` selects every unlocked row (one was unselected), `a` again unselects them; sudo stays.
    run.answer("[ ] i htop", {"a"});
    ASSERT_TRUE(run.session->wait_for("[x] i htop")) << run.session->screen();
    EXPECT_TRUE(has(run.session->screen(), "[x]!i openssh-server"));
    run.session->keys({"a"});
    ASSERT_TRUE(run.session->wait_for("[ ]   jq")) << run.session->screen();
    screen = run.session->screen();
    EXPECT_TRUE(has(screen, "[x]!  sudo")) << screen;
    EXPECT_TRUE(has(screen, "[ ] i htop")) << screen;
    // Space on the locked row changes nothing.
    for (int i = 0; i < 27; ++i)
        run.session->keys({"Down"});
    run.session->keys({"Space"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(has(run.session->screen(), "[x]!  sudo"));
    // Back up to htop (row 10) and jq (row 14).
    for (int i = 0; i < 17; ++i)
        run.session->keys({"Up"});
    run.session->keys({"Space"});
    ASSERT_TRUE(run.session->wait_for("[x] i htop")) << run.session->screen();
    for (int i = 0; i < 4; ++i)
        run.session->keys({"Down"});
    run.session->keys({"Space"});
    ASSERT_TRUE(run.session->wait_for("[x]   jq")) << run.session->screen();
    run.session->keys({"Enter"});

    // The failure screen waits for Enter.
    ASSERT_TRUE(run.session->wait_for("Encountered the following errors:", std::chrono::seconds(20)))
        << run.session->screen();
    screen = run.session->screen();
    EXPECT_TRUE(has(screen, "Installing packages")) << screen;
    EXPECT_TRUE(has(screen, " - Failed to install package jq: Retry: ")) << screen;
    EXPECT_TRUE(has(screen, "Press Enter to continue.")) << screen;
    EXPECT_TRUE(has(screen, "[OK] htop")) << screen;
    EXPECT_TRUE(has(screen, "[ERR] jq")) << screen;
    EXPECT_TRUE(has(screen, "[OK] sudo")) << screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(run.session->wait_for("Encountered the following errors:", std::chrono::milliseconds(100)));
    EXPECT_EQ(run.result(), "");
    run.session->keys({"Enter"});

    // GeoIP: every package present, so only the refresh runs, and it finds no tools.
    run.answer("Enable GeoIP-based firewall restrictions?", {"Up", "Enter"});
    ASSERT_EQ(run.session->wait_exit(), 0);
    EXPECT_EQ(run.result(), "ok") << run.log();
    EXPECT_TRUE(has(run.session->screen(), "GeoIP database refresh skipped because required packages are missing."))
        << run.session->screen();
    EXPECT_TRUE(has(run.config(), "geoip_enabled: true")) << run.config();

    // In catalogue order: jq and its retry, htop in place, sudo; never a removal.
    EXPECT_EQ(run.calls("apt-get"), "install --reinstall -y " + APT_OPTIONS + " htop\n" +
                                        "install -y " + APT_OPTIONS + " jq\n" + "update --fix-missing\n" +
                                        "install -y " + APT_OPTIONS + " jq\n" + "install -y " + APT_OPTIONS +
                                        " sudo\n");
    EXPECT_EQ(run.calls("apt-get.stdin"), "") << "the apt tools never get the terminal";
    const std::string log = run.log();
    EXPECT_TRUE(has(log, "INFO Skipping package chrony for Debian 12\n")) << log;
    EXPECT_TRUE(has(log, "ERROR Failed to install package jq: Retry: ")) << log;
    EXPECT_TRUE(has(log, "INFO Deployed /srv/zerun/scripts/speedtest.sh for Speedtest diagnostics.\n")) << log;
    const std::string script = run.box.state_dir() + "/srv/zerun/scripts/speedtest.sh";
    EXPECT_EQ(read_file(script), "#!/bin/sh\n#Version: 1.0\n# Power: [0700]\necho speed\n");
    struct stat st{};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
}

TEST(PackagesTty, EscSelectsNothingAndSecureBootRefusesGeoip)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    // Every mandatory package present; Secure Boot on; GeoIP was enabled before.
    TtyRun run(host_setup(MANDATORY_BUT_SUDO + " sudo",
                          "mkdir -p /sys/firmware/efi/efivars /etc/zerun\n"
                          "printf '\\006\\000\\000\\000\\001' > "
                          "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c\n"
                          "printf 'geoip_enabled: true\\nblocklist_enabled: false\\n' > /etc/zerun/config.yml\n"),
               "section");
    run.answer("[ ]!i sudo", {"Escape"});
    ASSERT_TRUE(run.session->wait_for("GeoIP unavailable")) << run.session->screen();
    EXPECT_TRUE(has(run.session->screen(), "Secure Boot is enabled.")) << run.session->screen();
    EXPECT_FALSE(has(run.session->screen(), "Enable GeoIP-based"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    run.session->keys({"Enter"});
    ASSERT_EQ(run.session->wait_exit(), 0);
    EXPECT_EQ(run.result(), "ok") << run.log();
    EXPECT_TRUE(has(run.session->screen(), "No packages selected.")) << run.session->screen();
    EXPECT_EQ(run.calls("apt-get"), "");
    EXPECT_EQ(run.config(), "geoip_enabled: false\nblocklist_enabled: false\n");
    EXPECT_TRUE(has(run.log(), "WARN Secure Boot is enabled. GeoIP support is not available.\n")) << run.log();
}

TEST(PackagesTty, GeoipFailureShowsItsCauseUntilEnter)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    // No EFI variables at all (a BIOS machine); the GeoIP packages are missing and the package
    // lists cannot be updated.
    TtyRun run(host_setup("", "touch $S/fail-update\n"), "geoip");
    // Not enabled before: No is the default.
    run.answer("Enable GeoIP-based firewall restrictions?", {"Up", "Enter"});
    ASSERT_TRUE(run.session->wait_for("Caused by: ", std::chrono::seconds(20))) << run.session->screen();
    std::string screen = run.session->screen();
    EXPECT_TRUE(has(screen, "Error: Failed to update package lists before GeoIP installation")) << screen;
    EXPECT_TRUE(has(screen, "[ERR] Install GeoIP packages")) << screen;
    EXPECT_TRUE(has(screen, "[...] Prepare GeoIP database")) << screen;
    // Still there a while later: it waits for Enter.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(run.session->alternate_screen());
    EXPECT_TRUE(has(run.session->screen(), "Caused by: "));
    EXPECT_EQ(run.result(), "");
    run.session->keys({"Enter"});
    ASSERT_EQ(run.session->wait_exit(), 0);
    const std::string result = run.result();
    EXPECT_TRUE(result.starts_with("error: GeoIP support configuration failed. See the on-screen details above. / "
                                   "Failed to update package lists before GeoIP installation / "))
        << result;
    EXPECT_TRUE(has(result, "E: update failed in fake")) << result;
    // The answer was stored before anything ran.
    EXPECT_TRUE(has(run.config(), "geoip_enabled: true")) << run.config();
    EXPECT_EQ(run.calls("apt-get"), "update\n");
    EXPECT_TRUE(has(run.log(), "ERROR GeoIP support configuration failed: Failed to update package lists before "
                               "GeoIP installation\n"))
        << run.log();
}

TEST(PackagesTty, CtrlCStopsAfterTheRunningPackage)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    TtyRun run(host_setup("", "touch $S/slow-htop\n"), "apply htop jq");
    ASSERT_TRUE(run.session->wait_for("Installing packages")) << run.session->screen();
    run.session->keys({"C-c"});
    ASSERT_EQ(run.session->wait_exit(), 0);
    EXPECT_EQ(run.result(), "error: Setup aborted by the operator");
    // htop was let finish; jq was never started.
    EXPECT_EQ(run.calls("apt-get"), "install -y " + APT_OPTIONS + " htop\n");
    EXPECT_EQ(run.session->stty_after(), run.session->stty_before());
}
