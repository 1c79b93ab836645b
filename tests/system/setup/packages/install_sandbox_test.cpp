// The package tasks for real inside the sandbox: the real dpkg-query against a fixture status
// file in the /var overlay, fakes for apt-get, apt-cache, systemctl, chronyc, resolvconf and gpg
// (the fake apt-get marks what it installs in that status file), and the exact set of files the
// tasks change in the overlays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "support/helpers.hpp"
#include "support/overlay_changes.hpp"
#include "support/sandbox.hpp"
#include "system/setup/config/scripted_dialogs.hpp"
#include "system/setup/packages/catalog.hpp"
#include "system/setup/packages/install.hpp"
#include "system/setup/packages/speedtest.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::packages;
using zerun_server::log::Level;
using zerun_test::error_chain_text;
using zerun_test::read_file;
using zerun_test::write_file;
using Changes = std::set<std::string>;

namespace {

const std::string S = "/run/sandbox/";

const std::string STATUS_FIXTURE = R"(Package: tree
Status: install ok installed
Architecture: amd64
Version: 2.1.0-1
Maintainer: t <t@example.org>
Description: fixture

Package: libmulti
Status: install ok installed
Architecture: amd64
Multi-Arch: same
Version: 1.0
Maintainer: t <t@example.org>
Description: fixture

Package: libmulti
Status: install ok installed
Architecture: i386
Multi-Arch: same
Version: 1.0
Maintainer: t <t@example.org>
Description: fixture

Package: oldpkg
Status: deinstall ok config-files
Architecture: amd64
Version: 1.0
Maintainer: t <t@example.org>
Description: fixture

)";

// A fake that records its arguments (calls/NAME) and the package-tool variables (calls/NAME.env),
// keeps the standard input of the calls that get one from the program (the apt tools and
// `resolvconf -a`) in calls/NAME.stdin.N, and exits with the status of line N of NAME.rc for its
// Nth call (0 when none).
std::string fake(const std::string& extra)
{
    return "#!/bin/bash\nS=/run/sandbox\nname=$(basename \"$0\")\nmkdir -p $S/calls\necho \"$*\" >> $S/calls/$name\n"
           "echo \"DEBIAN_FRONTEND=$DEBIAN_FRONTEND LANG=$LANG\" >> $S/calls/$name.env\n"
           "n=$(( $(cat $S/$name.n 2>/dev/null || echo 0) + 1 )); echo $n > $S/$name.n\n"
           "case \"$name $1\" in apt-*|'resolvconf -a') cat > $S/calls/$name.stdin.$n ;; esac\n"
           "rc=$(sed -n \"${n}p\" $S/$name.rc 2>/dev/null); rc=${rc:-0}\n" +
           extra + "[ \"$rc\" = 0 ] || { echo \"E: $name failed at call $n\" >&2; exit $rc; }\necho \"$name ok\"\n";
}

void install_fakes()
{
    // apt-get install marks the package installed (also on failure when asked); apt-get update
    // gives speedtest a candidate when asked.
    write_file(S + "bin/apt-get",
               fake("pkg=${!#}\n"
                    "if [ \"$1\" = install ] && { [ \"$rc\" = 0 ] || [ -e $S/apt-mark-on-failure ]; }; then\n"
                    "  printf 'Package: %s\\nStatus: install ok installed\\nArchitecture: amd64\\nVersion: 1\\n"
                    "Maintainer: t <t@example.org>\\nDescription: x\\n\\n' \"$pkg\" >> /var/lib/dpkg/status\nfi\n"
                    "if [ \"$*\" = update ] && [ \"$rc\" = 0 ] && [ -e $S/update-gives-candidate ]; then\n"
                    "  echo 1.2.0 > $S/candidate-speedtest\nfi\n"),
               0755);
    write_file(S + "bin/apt-cache",
               fake("if [ -e $S/candidate-$2 ]; then printf '%s:\\n  Installed: (none)\\n  Candidate: %s\\n' \"$2\" "
                    "\"$(cat $S/candidate-$2)\"; exit 0; fi\n"
                    "printf '%s:\\n  Installed: (none)\\n  Candidate: (none)\\n' \"$2\"; exit 0\n"),
               0755);
    write_file(S + "bin/gpg", fake("[ \"$rc\" = 0 ] && { echo dearmored > \"$5\"; chmod 600 \"$5\"; }\n"), 0755);
    for (const char* name : {"systemctl", "chronyc", "resolvconf"})
        write_file(S + "bin/" + name, fake(""), 0755);
    write_file("/var/lib/dpkg/status", STATUS_FIXTURE);
}

// Forgets the calls and the scripted exit codes of every fake.
void reset_fakes()
{
    std::error_code ec;
    std::filesystem::remove_all(S + "calls", ec);
    for (const char* name : {"apt-get", "apt-cache", "gpg", "systemctl", "chronyc", "resolvconf"}) {
        std::filesystem::remove(S + name + ".n", ec);
        std::filesystem::remove(S + name + ".rc", ec);
    }
}

std::string calls(const std::string& name) { return read_file(S + "calls/" + name); }

void script(const std::string& name, const std::string& codes) { write_file(S + name + ".rc", codes); }

std::string error_text(runtime::Task<void> task)
{
    try {
        runtime::block_on(std::move(task));
    } catch (const Error& e) {
        return error_chain_text(e);
    }
    return "";
}

#define PACKAGES_SANDBOX_TEST(Name) ZERUN_SANDBOX_TEST(PackagesSandbox, Name, .overlay_usr = true, .prepare = install_fakes)

} // namespace

PACKAGES_SANDBOX_TEST(InstalledProbeReadsDpkg)
{
    struct Case {
        std::string name;
        bool installed;
    };
    for (const Case& c : {Case{"tree", true}, Case{"libmulti", true}, Case{"oldpkg", false}, Case{"nosuchpkg", false}})
        EXPECT_EQ(runtime::block_on(is_package_installed(c.name)), c.installed) << c.name;
}

PACKAGES_SANDBOX_TEST(InstallRetryAndRemove)
{
    {
        // A plain package: one apt-get install with the keep-configuration options, empty input,
        // the package-tool environment; nothing after it.
        auto before = zerun_test::overlay_snapshot();
        runtime::block_on(install::install_package("htop"));
        EXPECT_EQ(calls("apt-get"), "install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold htop\n");
        EXPECT_TRUE(std::filesystem::exists(S + "calls/apt-get.stdin.1"));
        EXPECT_EQ(calls("apt-get.stdin.1"), "");
        EXPECT_EQ(calls("apt-get.env"), "DEBIAN_FRONTEND=noninteractive LANG=C\n");
        EXPECT_EQ(calls("systemctl") + calls("resolvconf") + calls("chronyc") + calls("apt-cache"), "");
        EXPECT_TRUE(runtime::block_on(is_package_installed("htop")));
        EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()), Changes{"/var/lib/dpkg/status"});
    }
    {
        // Failing, then retried after the recovery update: success, one warn and one info line.
        reset_fakes();
        script("apt-get", "100\n0\n0\n");
        zerun_test::LogCapture log;
        runtime::block_on(install::install_package("ncdu"));
        EXPECT_EQ(calls("apt-get"), "install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold ncdu\n"
                                    "update --fix-missing\n"
                                    "install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold ncdu\n");
        EXPECT_TRUE(log->contains(Level::info, install::LOG_TARGET,
                                  "Retrying installation for ncdu after apt-get update --fix-missing."));
        bool warned = false;
        for (const auto& r : log->records())
            warned |= r.level == Level::warn && r.message.starts_with("Initial installation attempt for ncdu failed: ") &&
                      r.message.ends_with(". Running apt-get update --fix-missing.");
        EXPECT_TRUE(warned);
    }
    {
        // The recovery update fails: "Retry: " and the update's own message, no causes.
        reset_fakes();
        script("apt-get", "100\n100\n");
        std::string text = error_text(install::install_package("jq"));
        EXPECT_TRUE(text.starts_with("Retry: ")) << text;
        EXPECT_NE(text.find("--fix-missing"), std::string::npos) << text;
        EXPECT_EQ(text.find(" / "), std::string::npos) << text;
    }
    {
        // The second attempt fails too: "Retry: " and that attempt's message.
        reset_fakes();
        script("apt-get", "100\n0\n100\n");
        std::string text = error_text(install::install_package("jq"));
        EXPECT_TRUE(text.starts_with("Retry: ")) << text;
        EXPECT_NE(text.find("call 3"), std::string::npos) << text;
    }
    {
        reset_fakes();
        EXPECT_EQ(runtime::block_on(install::remove_package("tree")), "apt-get ok\n");
        EXPECT_EQ(calls("apt-get"), "remove -y tree\n");
        EXPECT_EQ(calls("apt-get.stdin.1"), "");
        script("apt-get", "0\n100\n");
        EXPECT_NE(error_text([]() -> runtime::Task<void> { co_await install::remove_package("tree"); }()), "");
    }
}

PACKAGES_SANDBOX_TEST(SpeedtestRepository)
{
    const std::string list(speedtest::LIST_FILE), keyring(speedtest::KEYRING);
    {
        // Already resolvable: nothing written, no key, no update.
        write_file(S + "candidate-speedtest", "1.2.0");
        zerun_test::LogCapture log;
        runtime::block_on(install::install_package("speedtest"));
        EXPECT_TRUE(log->contains(Level::info, install::LOG_TARGET, "Ookla Speedtest repository already configured."));
        EXPECT_EQ(calls("gpg"), "");
        EXPECT_EQ(calls("apt-get"), "install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold speedtest\n");
        EXPECT_FALSE(std::filesystem::exists(list));
        std::filesystem::remove(S + "candidate-speedtest");
    }
    {
        // The packaged key missing.
        reset_fakes();
        EXPECT_EQ(error_text(install::install_package("speedtest")),
                  "Failed to configure Ookla Speedtest repository before installation / Failed to configure Ookla "
                  "Speedtest repository from packaged key / Failed to install Ookla repository key / Packaged Ookla "
                  "repository key is missing at /usr/share/zerun/assets/keys/ookla_speedtest-cli.pub.gpg");
        EXPECT_EQ(calls("apt-get"), "");
    }
    write_file(std::string(speedtest::PACKAGED_KEY), "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nx\n-----END PGP PUBLIC KEY BLOCK-----\n");
    // No VERSION_CODENAME: the codename comes from VERSION_ID.
    std::filesystem::remove("/etc/os-release");
    write_file("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    {
        // apt-get update fails after the repository was added: the list file and the keyring go
        // again, so later updates keep working.
        reset_fakes();
        script("apt-get", "100\n");
        auto before = zerun_test::overlay_snapshot();
        std::string text = error_text(install::install_package("speedtest"));
        EXPECT_TRUE(text.starts_with("Failed to configure Ookla Speedtest repository before installation / ")) << text;
        EXPECT_NE(text.find("apt-get"), std::string::npos) << text;
        EXPECT_EQ(calls("apt-get"), "update\n");
        EXPECT_EQ(calls("gpg"), "--batch --yes --dearmor -o " + keyring + " " + std::string(speedtest::PACKAGED_KEY) + "\n");
        EXPECT_FALSE(std::filesystem::exists(list));
        EXPECT_FALSE(std::filesystem::exists(keyring));
        EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()), Changes{});
    }
    {
        // Still no candidate after the update: removed as well.
        reset_fakes();
        std::string text = error_text(install::install_package("speedtest"));
        EXPECT_EQ(text, "Failed to configure Ookla Speedtest repository before installation / Speedtest package "
                        "unavailable after adding Ookla repository");
        EXPECT_FALSE(std::filesystem::exists(list));
        EXPECT_FALSE(std::filesystem::exists(keyring));
    }
    {
        // Added and working: the list line, the keyring 0644, then the installation.
        reset_fakes();
        write_file(S + "update-gives-candidate", "");
        zerun_test::LogCapture log;
        auto before = zerun_test::overlay_snapshot();
        runtime::block_on(install::install_package("speedtest"));
        EXPECT_TRUE(log->contains(Level::info, install::LOG_TARGET,
                                  "Ookla Speedtest repository configured before installing diagnostics."));
        const std::string arch = zerun_test::run_host("dpkg --print-architecture | tr -d '\\n'").out;
        EXPECT_EQ(read_file(list), "deb [arch=" + arch + " signed-by=" + keyring + "] " +
                                       std::string(speedtest::SPEEDTEST_REPOSITORY_URL) + " bookworm main\n");
        struct stat st {};
        ASSERT_EQ(::stat(keyring.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(calls("apt-get"), "update\ninstall -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold speedtest\n");
        EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()),
                  (Changes{list, keyring, "/var/lib/dpkg/status"}));
    }
}

PACKAGES_SANDBOX_TEST(ResolverSnapshot)
{
    const std::string resolv(install::RESOLV_CONF);
    {
        // A linked resolv.conf: its target's two nameserver lines reach resolvconf exactly.
        write_file(S + "resolv.target", "search example.org\nnameserver 192.0.2.53\n  nameserver 2001:db8::53  \noptions edns0\n");
        std::filesystem::remove(resolv);
        std::filesystem::create_symlink(S + "resolv.target", resolv);
        auto before = zerun_test::overlay_snapshot();
        runtime::block_on(install::install_package("resolvconf"));
        EXPECT_EQ(calls("resolvconf"), "-a zerun.setup\n-u\n");
        EXPECT_EQ(calls("resolvconf.stdin.1"), "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");
        EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()), Changes{"/var/lib/dpkg/status"});
    }
    {
        // A failed installation that still left resolvconf installed: the snapshot is registered
        // before the recovery; the recovery's failure is then the task's error.
        reset_fakes();
        write_file("/var/lib/dpkg/status", STATUS_FIXTURE);
        write_file(S + "apt-mark-on-failure", "");
        script("apt-get", "100\n100\n");
        std::string text = error_text(install::install_package("resolvconf"));
        EXPECT_TRUE(text.starts_with("Retry: ")) << text;
        EXPECT_EQ(calls("resolvconf"), "-a zerun.setup\n-u\n");
        std::filesystem::remove(S + "apt-mark-on-failure");
    }
    {
        // ... and when that registration fails, only it is reported.
        reset_fakes();
        write_file("/var/lib/dpkg/status", STATUS_FIXTURE);
        write_file(S + "apt-mark-on-failure", "");
        script("apt-get", "100\n");
        script("resolvconf", "1\n");
        std::string text = error_text(install::install_package("resolvconf"));
        EXPECT_TRUE(text.starts_with("Failed to restore DNS state after a partial resolvconf installation / Failed to "
                                     "register temporary resolver settings after installing resolvconf / "))
            << text;
        EXPECT_EQ(calls("apt-get"), "install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold resolvconf\n");
        std::filesystem::remove(S + "apt-mark-on-failure");
    }
    {
        // A dangling link counts as missing: a warning, no snapshot, no resolvconf call.
        reset_fakes();
        write_file("/var/lib/dpkg/status", STATUS_FIXTURE);
        std::filesystem::remove(S + "resolv.target");
        zerun_test::LogCapture log;
        runtime::block_on(install::install_package("resolvconf"));
        EXPECT_TRUE(log->contains(Level::warn, install::LOG_TARGET,
                                  "Skipping resolver preservation because /etc/resolv.conf does not exist."));
        EXPECT_EQ(calls("resolvconf"), "");
    }
    {
        // Only search and options: the other warning.
        reset_fakes();
        write_file("/var/lib/dpkg/status", STATUS_FIXTURE);
        std::filesystem::remove(resolv);
        write_file(resolv, "search example.org\noptions edns0\n");
        zerun_test::LogCapture log;
        runtime::block_on(install::install_package("resolvconf"));
        EXPECT_TRUE(log->contains(Level::warn, install::LOG_TARGET,
                                  "Skipping resolver preservation because /etc/resolv.conf contains no supported "
                                  "resolver directives."));
        EXPECT_EQ(calls("resolvconf"), "");
    }
    {
        // resolv.conf that is no text: the task fails before apt-get runs.
        reset_fakes();
        write_file(resolv, std::string("nameserver \xff\xfe\n"));
        std::string text = error_text(install::install_package("resolvconf"));
        EXPECT_TRUE(text.starts_with("Failed to read /etc/resolv.conf / ")) << text;
        EXPECT_EQ(calls("apt-get"), "");
    }
}

PACKAGES_SANDBOX_TEST(ChronyAndGuestAgent)
{
    {
        // /etc/localtime pointing at another zone becomes the UTC link; three failed clock steps
        // are only a warning.
        std::filesystem::remove("/etc/localtime");
        std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", "/etc/localtime");
        write_file("/etc/timezone", "Europe/Berlin\n");
        auto before = zerun_test::overlay_snapshot();
        script("chronyc", "1\n1\n1\n");
        zerun_test::LogCapture log;
        runtime::block_on(install::install_package("chrony"));
        EXPECT_EQ(read_file("/etc/timezone"), "Etc/UTC\n");
        EXPECT_EQ(std::filesystem::read_symlink("/etc/localtime"), "/usr/share/zoneinfo/Etc/UTC");
        EXPECT_EQ(calls("systemctl"), "enable --now chrony\n");
        EXPECT_EQ(calls("chronyc"), "-a makestep\n-a makestep\n-a makestep\n");
        int debug = 0, warn = 0;
        for (const auto& r : log->records()) {
            debug += r.level == Level::debug && r.message.starts_with("chronyc makestep attempt ");
            warn += r.level == Level::warn && r.message.starts_with("chronyc makestep failed after chrony installation: ");
        }
        EXPECT_EQ(debug, 2);
        EXPECT_EQ(warn, 1);
        EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()),
                  (Changes{"/etc/localtime", "/etc/timezone", "/var/lib/dpkg/status"}));
        for (const auto& e : std::filesystem::directory_iterator("/etc"))
            EXPECT_FALSE(e.path().filename().string().starts_with(".localtime")) << e.path();
    }
    {
        // A regular file is replaced too; a step that works at the second attempt logs once.
        reset_fakes();
        std::filesystem::remove("/etc/localtime");
        write_file("/etc/localtime", "TZif");
        script("chronyc", "1\n0\n");
        zerun_test::LogCapture log;
        runtime::block_on(install::configure_after_install("chrony", std::nullopt));
        EXPECT_EQ(std::filesystem::read_symlink("/etc/localtime"), "/usr/share/zoneinfo/Etc/UTC");
        EXPECT_TRUE(log->contains(Level::info, "zerun_server::system::setup::packages::time_sync",
                                  "Applied immediate clock correction with chronyc makestep."));
    }
    {
        // A directory is refused, and chrony stays disabled.
        reset_fakes();
        std::filesystem::remove("/etc/localtime");
        std::filesystem::create_directory("/etc/localtime");
        EXPECT_EQ(error_text(install::configure_after_install("chrony", std::nullopt)),
                  "Failed to set timezone to Etc/UTC / Refusing to replace directory /etc/localtime");
        EXPECT_EQ(calls("systemctl"), "");
        std::filesystem::remove("/etc/localtime");
    }
    {
        reset_fakes();
        runtime::block_on(install::install_package("qemu-guest-agent"));
        EXPECT_EQ(calls("systemctl"), "enable --now qemu-guest-agent\n");
        script("systemctl", "0\n1\n");
        EXPECT_TRUE(error_text(install::configure_after_install("qemu-guest-agent", std::nullopt))
                        .starts_with("Failed to enable qemu-guest-agent service / "));
        // Any other package: nothing after apt-get.
        reset_fakes();
        runtime::block_on(install::configure_after_install("ntp", std::nullopt));
        runtime::block_on(install::configure_after_install("resolvconf", std::nullopt));
        EXPECT_EQ(calls("systemctl") + calls("resolvconf") + calls("chronyc"), "");
    }
}
