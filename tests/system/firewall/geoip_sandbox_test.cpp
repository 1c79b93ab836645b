// GeoIP and the firewall baseline for real: the test executable runs itself inside the sandbox
// (private network namespace with real iptables, overlays over /etc, /usr and /var), with fakes
// for dpkg-query, uname, modinfo, modprobe, dkms, apt-get, systemctl and the xt_geoip programs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "error.hpp"
#include "inside.hpp"
#include "support/helpers.hpp"
#include "support/capture.hpp"
#include "cli/setup.hpp"
#include "system/firewall/configure.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "system/firewall/mod.hpp"

using zerun_test::read_file;
using zerun_test::write_file;

using namespace zerun_server;
using namespace zerun_server::system::firewall;
using zerun_server::Error;
using zerun_server::log::Level;
using zerun_server::runtime::block_on;

namespace {
void prepare_inside();
}

// The GeoIP tests need fake programs below /usr and the prepared inner environment.
#define GEOIP_SANDBOX_TEST(Suite, Name) ZERUN_SANDBOX_TEST(Suite, Name, .overlay_usr = true, .prepare = prepare_inside)

namespace {

// A nonzero exit status is recorded as a non-fatal failure together with the script and its
// stderr, so the caller still gets whatever was printed and goes on with its own comparisons.
std::string sh_out(const std::string& script)
{
    auto r = fw_test::sh(script);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
    return r.out;
}

// The trailing slash lets callers append relative paths directly, as in S + "bin/uname".
const std::string S = "/run/sandbox/";

// Fakes answer from files below /run/sandbox and record their calls in /run/sandbox/calls/NAME.
void install_fakes()
{
    // This snippet is pasted right after the shebang of the fakes that record. It appends one line
    // per call with the arguments joined by spaces, so the record cannot show where one argument
    // ended, and a newline inside an argument splits the line.
    const std::string record = "mkdir -p /run/sandbox/calls; echo \"$*\" >> /run/sandbox/calls/$(basename $0)\n";
    // dpkg-query: a package is installed when /run/sandbox/dpkg/NAME exists (holding its status);
    // the kernel query prints /run/sandbox/dpkg-kernels.
    write_file(S + "bin/dpkg-query",
               "#!/bin/bash\n" + record +
                   "[ -e /run/sandbox/dpkg-sleep ] && { echo $$ > /run/sandbox/dpkg-sleep.pid; exec sleep 60; }\n"
                   "pkg=${!#}\n"
                   "if [ \"$pkg\" = 'linux-image-*' ]; then\n"
                   "  [ -e /run/sandbox/dpkg-kernels ] && { cat /run/sandbox/dpkg-kernels; exit 0; }\n"
                   "  echo \"dpkg-query: no packages found matching $pkg\" >&2; exit 1\n"
                   "fi\n"
                   "[ -e /run/sandbox/dpkg/$pkg ] && { printf '%s' \"$(cat /run/sandbox/dpkg/$pkg)\"; exit 0; }\n"
                   "echo \"dpkg-query: no packages found matching $pkg\" >&2; exit 1\n",
               0755);
    // Removing uname-r makes this fake fail, which the reboot prompt test uses to break the
    // readiness check. Its calls are not recorded.
    write_file(S + "bin/uname", "#!/bin/bash\n[ -e /run/sandbox/uname-r ] || exit 1\ncat /run/sandbox/uname-r\n", 0755);
    // The code under test calls this as "-k RELEASE xt_geoip", so $2 is the kernel release. An
    // empty marker file modinfo-missing/RELEASE makes the module look absent for that one kernel
    // and leaves the others alone.
    write_file(S + "bin/modinfo",
               "#!/bin/bash\n" + record + "[ -e \"/run/sandbox/modinfo-missing/$2\" ] && { echo \"modinfo: ERROR: "
                                          "Module xt_geoip not found.\" >&2; exit 1; }\necho filename: xt_geoip.ko\n",
               0755);
    // Whatever a test puts in modprobe.err becomes the stderr of a failing modprobe. Without the
    // file the module load succeeds.
    write_file(S + "bin/modprobe",
               "#!/bin/bash\n" + record +
                   "[ -e /run/sandbox/modprobe.err ] && { cat /run/sandbox/modprobe.err >&2; exit 1; }\nexit 0\n",
               0755);
    for (const char* name : {"dkms", "apt-get", "systemctl"})
        write_file(S + "bin/" + name, "#!/bin/bash\n" + record + "exit 0\n", 0755);
    // The exec hands over to the recording fake, so each call leaves one line in calls/dkms.
    // Deleting this path is how a test makes the GeoIP tooling look missing.
    write_file("/usr/sbin/dkms", "#!/bin/bash\nexec /run/sandbox/bin/dkms \"$@\"\n", 0755);
    // The GeoIP programs work in their current directory, as the real ones do.
    write_file("/usr/libexec/xtables-addons/xt_geoip_dl",
               "#!/bin/bash\n" + record + "pwd >> /run/sandbox/calls/dl-cwd\n"
                   "n=$(cat /run/sandbox/dl-failures 2>/dev/null || echo 0)\n"
                   "if [ \"$n\" -gt 0 ]; then echo $((n-1)) > /run/sandbox/dl-failures; echo 'wget: unable to resolve "
                   "host address' >&2; exit 4; fi\n"
                   "echo '1.0.0.0,1.0.0.255,AU' > dbip-country-lite.csv\n",
               0755);
    // The build succeeds only if the CSV from the download fake lies in its own working directory,
    // so both programs have to be started in the same one. The final touch also fails when
    // /usr/share/xt_geoip does not exist, so the data directory must be created before a build.
    write_file("/usr/libexec/xtables-addons/xt_geoip_build",
               "#!/bin/bash\n" + record + "pwd >> /run/sandbox/calls/build-cwd\n"
                   "[ -e dbip-country-lite.csv ] || { echo 'no input' >&2; exit 1; }\n"
                   "touch /usr/share/xt_geoip/AF.iv4 /usr/share/xt_geoip/AF.iv6\n",
               0755);
    // This is the default running kernel for the tests. The expected dkms and apt-get arguments
    // contain the same release, so a change here has to be made there too.
    write_file(S + "uname-r", "6.1.0-18-amd64\n");
    // As on a host with iptables-persistent, where the saved rules go.
    std::filesystem::create_directories("/etc/iptables");
    // The geoip match needs the kernel module, which this machine cannot have: wrappers first in the
    // tools' search order turn the match into a comment that carries the country.
    for (const char* tool : {"iptables", "ip6tables"})
        write_file(std::string("/usr/local/sbin/") + tool,
                   std::string("#!/bin/bash\nargs=()\nwhile [ $# -gt 0 ]; do\n"
                               "  if [ \"$1\" = -m ] && [ \"$2\" = geoip ] && [ \"$3\" = --src-cc ]; then\n"
                               "    args+=(-m comment --comment \"geoip:$4\"); shift 4; continue; fi\n"
                               "  args+=(\"$1\"); shift\ndone\nexec /usr/sbin/") +
                       tool + " \"${args[@]}\"\n",
                   0755);
}

void prepare_inside()
{
    install_fakes();
}

// With the wrappers gone the tool lookup falls through to the real programs, and the geoip match
// reaches them untranslated.
void remove_geoip_wrappers()
{
    std::filesystem::remove("/usr/local/sbin/iptables");
    std::filesystem::remove("/usr/local/sbin/ip6tables");
}

// A record file first appears when its fake is called, so a comparison with "" means the program
// was not run. Records accumulate over a whole test unless the test deletes them.
std::string calls(const std::string& name) { return read_file(S + "calls/" + name); }

// Compares the complete GEOIP chain and the complete INPUT chain, so a missing, reordered or
// doubled rule fails. The tool must still be wrapped, since the expected rules are the comments
// that the wrappers put in place of the match.
void expect_geoip_chain(const std::string& tool)
{
    std::string rules = sh_out(tool + " -w -S GEOIP");
    std::istringstream in(rules);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "-N GEOIP");
    // The rules must follow the order of the country table, one DROP for each entry.
    for (const auto& country : geoip::GEOIP_BLOCKED_COUNTRIES) {
        std::getline(in, line);
        EXPECT_EQ(line, fmt::format("-A GEOIP -m comment --comment \"geoip:{}\" -j DROP", country.code));
    }
    std::getline(in, line);
    EXPECT_EQ(line, "-A GEOIP -j RETURN");
    // Nothing may follow the RETURN rule. A second refresh that appended to the chain without
    // emptying it first would show up here.
    EXPECT_FALSE(std::getline(in, line)) << line;
    std::string input = sh_out(tool + " -w -S INPUT");
    // The inner find gives the end of the first line and the outer one the end of the second, so
    // the substring is the first two lines. If INPUT held just "-P INPUT ACCEPT\n", the inner find
    // gives 15, the outer one gives npos, and npos + 1 wraps to 0. The substring is then empty and
    // the check fails as it should.
    EXPECT_EQ(input.substr(0, input.find('\n', input.find('\n') + 1) + 1),
              "-P INPUT ACCEPT\n-A INPUT -m comment --comment GeoIP -j GEOIP\n")
        << input;
    // Two newlines mean the policy and a single rule, so repeated refreshes must not add a second
    // jump to GEOIP.
    EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), 2) << input;
}

} // namespace

GEOIP_SANDBOX_TEST(GeoipSandbox, RefreshBuildsTheChainOnceInAFreshWorkDirectory)
{
    zerun_test::LogCapture logs;
    // The refresh runs twice because the chains must look the same after a repeat, while the
    // external programs are expected to run once per refresh. That is why the call records below
    // hold each line twice.
    block_on(refresh_geoip_runtime_rules());
    block_on(refresh_geoip_runtime_rules());
    expect_geoip_chain("iptables");
    expect_geoip_chain("ip6tables");
    // The count is spelled out here, whereas expect_geoip_chain follows the table. Adding or
    // removing a country means changing this text as well.
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET, "Applied GeoIP blocking for 56 countries"));
    EXPECT_TRUE(logs->contains(Level::info, TARGET, "GeoIP runtime rules refreshed"));
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET, "GeoIP database refresh completed with fresh upstream data"));
    EXPECT_EQ(calls("dkms"), "autoinstall --kernelver 6.1.0-18-amd64\nautoinstall --kernelver 6.1.0-18-amd64\n");
    EXPECT_EQ(calls("modprobe"), "xt_geoip\nxt_geoip\n");
    EXPECT_EQ(calls("xt_geoip_build"), "-s\n-s\n");
    // The programs ran in a fresh directory below /srv/zerun/tmp each time, removed afterwards.
    std::istringstream dl(calls("dl-cwd")), build(calls("build-cwd"));
    std::string d1, d2, b1, b2;
    // Each pwd wrote one line, so extraction by whitespace yields the directory of the first
    // refresh and then that of the second.
    dl >> d1 >> d2;
    build >> b1 >> b2;
    EXPECT_EQ(d1, b1);
    EXPECT_EQ(d2, b2);
    EXPECT_NE(d1, d2);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The rest of the name differs from run to run.
    EXPECT_EQ(d1.rfind("/srv/zerun/tmp/geoip.", 0), 0u) << d1;
    EXPECT_FALSE(std::filesystem::exists(d1));
    EXPECT_FALSE(std::filesystem::exists(d2));
    // Missing headers of the running kernel were installed first.
    EXPECT_NE(calls("apt-get").find("install -y linux-headers-6.1.0-18-amd64"), std::string::npos);
}

// IPv4 is filled before IPv6 and countries go in table order, so the first rule that needs the
// real match decides the error message.
GEOIP_SANDBOX_TEST(GeoipSandbox, WithoutTheKernelMatchTheFirstCountryFails)
{
    remove_geoip_wrappers();
    try {
        block_on(refresh_geoip_runtime_rules());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to add IPv4 GeoIP rule for Afghanistan");
        // The message names the step that failed, and the first cause carries the failed command.
        // at() throws if the error has no cause, so a lost cause also fails the test.
        EXPECT_NE(e.causes().at(0).find("Command failed: "), std::string::npos);
    }
    // Flushed and hooked, but without its return rule until a refresh succeeds.
    EXPECT_EQ(sh_out("iptables -w -S GEOIP"), "-N GEOIP\n");
}

// The same missing program gives two results: the database refresh reports a skip as a normal
// outcome, while the runtime rule refresh throws.
GEOIP_SANDBOX_TEST(GeoipSandbox, MissingToolsAndRoot)
{
    std::filesystem::remove("/usr/libexec/xtables-addons/xt_geoip_build");
    zerun_test::LogCapture logs;
    EXPECT_EQ(block_on(geoip::refresh_geoip_database()), geoip::GeoipRefreshOutcome::SkippedMissingPackages);
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET, "Skipping GeoIP database refresh. Required packages are missing."));
    try {
        block_on(refresh_geoip_runtime_rules());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "GeoIP tooling is missing. Install configured GeoIP packages first");
    }
    // The tooling check has to come before any DKMS work, so nothing may have been recorded by
    // this point.
    EXPECT_EQ(calls("dkms"), "");
}

GEOIP_SANDBOX_TEST(GeoipSandbox, DownloadRetriesWithTheirPauses)
{
    zerun_test::LogCapture logs;
    // The download fake counts this number down. The first call finds 1, stores 0 and exits with
    // 4; the second finds 0 and writes the CSV.
    write_file(S + "dl-failures", "1");
    // download_and_build_geoip_database is called directly here, so the directory that the build
    // writes to must be prepared first.
    block_on(geoip::ensure_geoip_data_dir());
    auto start = std::chrono::steady_clock::now();
    block_on(geoip::download_and_build_geoip_database());
    // The default timing is used on purpose, so the real pause of five seconds is measured. Only a
    // lower bound is checked, which keeps a slow machine from failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET,
                               "Downloading GeoIP database via xt_geoip_dl (attempt 1/3, timeout 120s)"));
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET,
                               "GeoIP download attempt 1/3 failed: Failed to download GeoIP database via "
                               "/usr/libexec/xtables-addons/xt_geoip_dl"));
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET, "Retrying GeoIP download in 5s"));
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET,
                               "Downloading GeoIP database via xt_geoip_dl (attempt 2/3, timeout 120s)"));
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET, "Building GeoIP database via xt_geoip_build (timeout 900s)"));
    // A single build is expected: the failed first attempt must not start one.
    EXPECT_EQ(calls("xt_geoip_build"), "-s\n");
}

GEOIP_SANDBOX_TEST(GeoipSandbox, FailedDownloadsReuseLocalDataOrFail)
{
    geoip::DownloadTiming fast;
    // Without pauses the two refreshes in this test, with three attempts each, take no extra
    // waiting time.
    fast.pause_ms = 0;
    // Two refreshes use up six downloads, taking the counter from 100 to 94, so no attempt in this
    // test can succeed.
    write_file(S + "dl-failures", "100");
    // No local data (only a link, which does not count): the three-attempt error.
    std::filesystem::create_directories("/usr/share/xt_geoip");
    std::filesystem::create_symlink("/etc/hostname", "/usr/share/xt_geoip/link");
    try {
        block_on(geoip::refresh_geoip_database(fast));
        FAIL() << "no error";
    } catch (const Error& e) {
        // Only the beginning is compared, because the text after "Command failed: " depends on how
        // the command is rendered. The stderr of the download program is looked for separately
        // below.
        EXPECT_EQ(e.message().rfind("Failed to download GeoIP database via /usr/libexec/xtables-addons/xt_geoip_dl "
                                    "after 3 attempts. Last error: Failed to download GeoIP database via "
                                    "/usr/libexec/xtables-addons/xt_geoip_dl: Command failed: ",
                                    0),
                  0u)
            << e.message();
        EXPECT_NE(e.message().find("wget: unable to resolve host address"), std::string::npos);
    }
    // With no download there is nothing to build from, so the build program must not have been
    // started.
    EXPECT_EQ(calls("xt_geoip_build"), "");

    // Local data two hours old: reused, reported at info with its age.
    sh_out("mkdir -p /usr/share/xt_geoip/sub && touch -d '2 hours ago' /usr/share/xt_geoip/sub/AF.iv4 "
           "/usr/share/xt_geoip/sub /usr/share/xt_geoip");
    zerun_test::LogCapture logs;
    // The file was touched before its directories because creating an entry renews the time of the
    // directory that holds it; in the other order, sub would look new. The expected age "2h 0m"
    // holds as long as less than a minute passes between the touch and this call.
    EXPECT_EQ(block_on(geoip::refresh_geoip_database(fast)), geoip::GeoipRefreshOutcome::ReusedLocalData);
    // The records are searched by prefix because the upstream error in the middle of the message
    // varies. The flag makes the test fail if no such record exists, since the checks inside the
    // loop would then never run.
    bool found = false;
    for (const auto& r : logs->records())
        if (r.message.rfind("GeoIP upstream refresh failed. Last upstream error: Failed to download GeoIP database", 0) ==
            0) {
            found = true;
            EXPECT_EQ(r.level, Level::info);
            EXPECT_NE(r.message.find(". Existing local GeoIP data age: 2h 0m. Reusing existing local GeoIP data"),
                      std::string::npos)
                << r.message;
        }
    EXPECT_TRUE(found);
    // One line for two refreshes: the first threw before it reached the module load, and the
    // second loaded the module after falling back to local data.
    EXPECT_EQ(calls("modprobe"), "xt_geoip\n"); // the module is still loaded after a fallback
}

GEOIP_SANDBOX_TEST(GeoipSandbox, ReadinessVerdicts)
{
    struct Case {
        std::string kernels; // dpkg-query output, or empty for "no packages found"
        std::string running;
        // Each release listed here becomes a marker file that makes the modinfo fake fail for that
        // kernel.
        std::vector<std::string> missing;
        bool ready;
        Level level;
        std::string message;
    };
    // These lines have the shape of the dpkg-query format checked at the end of the test: package,
    // tab, status, newline.
    const std::string k17 = "linux-image-6.1.0-17-amd64\tinstall ok installed\n";
    const std::string k18 = "linux-image-6.1.0-18-amd64\tinstall ok installed\n";
    const std::string dbg = "linux-image-6.1.0-19-amd64-dbg\tinstall ok installed\n";
    // The verdict depends on which kernel lacks the module. With 18 running, a missing 17 is older
    // and gives info and ready. With 17 running, a missing 18 could be booted next and gives warn
    // and not ready. A missing running kernel gives error, and there the kernels are supplied as
    // 18, 17 but reported as 17, 18, so the list must come out sorted. With no packages found, the
    // running kernel is still checked.
    const Case cases[] = {
        {k17 + k18 + dbg, "6.1.0-18-amd64", {"6.1.0-17-amd64"}, true, Level::info,
         "GeoIP kernel readiness is sufficient for the running kernel 6.1.0-18-amd64. xt_geoip is missing only for "
         "older non-running kernels [6.1.0-17-amd64]. Recovery boots into those kernels may temporarily lack GeoIP "
         "rules until DKMS rebuild succeeds"},
        {k17 + k18, "6.1.0-17-amd64", {"6.1.0-18-amd64"}, false, Level::warn,
         "GeoIP alarm: xt_geoip is missing for reboot relevant non-running installed kernels [6.1.0-18-amd64]. "
         "Running kernel 6.1.0-17-amd64 is ready. GeoIP rules may be unavailable after reboot into those kernels "
         "until DKMS rebuild succeeds"},
        {k18 + k17, "6.1.0-18-amd64", {"6.1.0-18-amd64", "6.1.0-17-amd64"}, false, Level::error,
         "GeoIP alarm: xt_geoip is missing for the running kernel 6.1.0-18-amd64. Missing kernels: [6.1.0-17-amd64, "
         "6.1.0-18-amd64]. GeoIP rules are unavailable until DKMS rebuild succeeds"},
        {"", "6.1.0-18-amd64", {}, true, Level::info, "GeoIP kernel readiness check passed for all installed kernels"},
    };
    for (const auto& c : cases) {
        // The cases share one sandbox, so the markers, the kernel list and the modinfo record of
        // the previous case are removed first. The dpkg-query record is kept and covers all cases
        // when it is searched after the loop.
        std::filesystem::remove_all(S + "modinfo-missing");
        std::filesystem::remove(S + "calls/modinfo");
        std::filesystem::remove(S + "dpkg-kernels");
        // An empty string leaves the file absent, so the fake exits with 1 and "no packages found"
        // instead of printing an empty list.
        if (!c.kernels.empty())
            write_file(S + "dpkg-kernels", c.kernels);
        write_file(S + "uname-r", c.running + "\n");
        for (const auto& m : c.missing)
            write_file(S + "modinfo-missing/" + m, "");
        zerun_test::LogCapture logs;
        EXPECT_EQ(block_on(check_geoip_kernel_readiness()), c.ready) << c.message;
        EXPECT_TRUE(logs->contains(c.level, TARGET, c.message)) << c.message;
        if (c.kernels.empty()) {
            EXPECT_EQ(calls("modinfo"), "-k 6.1.0-18-amd64 xt_geoip\n"); // the running kernel alone
        }
    }
    // The kernel query goes to dpkg-query exactly as one tab- and newline-carrying format argument.
    EXPECT_NE(calls("dpkg-query").find("-W -f=${Package}\t${Status}\n linux-image-*"), std::string::npos)
        << calls("dpkg-query");
}

// Having libgeoip1t64 installed satisfies the need for libgeoip1: nothing is installed while it is
// present, and once it is gone the package is requested under the name libgeoip1.
GEOIP_SANDBOX_TEST(GeoipSandbox, PackagesAreInstalledOnlyWhenMissing)
{
    for (const char* p : {"geoip-database", "libgeoip1t64", "libnet-cidr-lite-perl", "libtext-csv-xs-perl",
                          "xtables-addons-common", "xtables-addons-dkms", "linux-headers-amd64"})
        write_file(S + "dpkg/" + p, "install ok installed");
    zerun_test::LogCapture logs;
    EXPECT_FALSE(block_on(geoip::install_geoip_packages()));
    // Not even "update" may run when all packages are present.
    EXPECT_EQ(calls("apt-get"), "");
    EXPECT_TRUE(logs->records().empty() || !logs->contains_text("Installing GeoIP dependencies"));

    std::filesystem::remove(S + "dpkg/libgeoip1t64");
    std::filesystem::remove(S + "dpkg/libnet-cidr-lite-perl");
    // The query still succeeds for a removed package whose configuration files remain, so the
    // status text has to be examined and not just the exit code. This package must count as
    // missing.
    write_file(S + "dpkg/xtables-addons-common", "deinstall ok config-files");
    EXPECT_TRUE(block_on(geoip::install_geoip_packages()));
    EXPECT_TRUE(logs->contains(Level::info, geoip::TARGET,
                               "Installing GeoIP dependencies: libgeoip1, libnet-cidr-lite-perl, xtables-addons-common"));
    // The package index is updated before the install, and the packages that are still present are
    // left out of the command.
    EXPECT_EQ(calls("apt-get"), "update\n-y install libgeoip1 libnet-cidr-lite-perl xtables-addons-common\n");
}

GEOIP_SANDBOX_TEST(GeoipSandbox, ModuleLoadFailures)
{
    // The stderr text selects the error: "Key was rejected by service" leads to the Secure Boot
    // advice, while the other modprobe failure below gets the general message.
    write_file(S + "modprobe.err", "modprobe: ERROR: could not insert 'xt_geoip': Key was rejected by service\n");
    try {
        block_on(geoip::load_xt_geoip_module());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to load xt_geoip kernel module because the kernel rejected an unsigned module. "
                               "Disable Secure Boot or enroll a Machine Owner Key for xtables-addons and retry.");
        EXPECT_EQ(e.causes().at(0).rfind("Command failed: modprobe [\"xt_geoip\"] status exit code 1", 0), 0u);
    }
    write_file(S + "modprobe.err", "modprobe: FATAL: Module xt_geoip not found in directory /lib/modules/x\n");
    try {
        block_on(geoip::load_xt_geoip_module());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to load xt_geoip kernel module");
    }
}

GEOIP_SANDBOX_TEST(GeoipSandbox, AHangingStatusProbeIsKilled)
{
    // The file's presence makes the fake store its process id and then exec sleep, which keeps
    // that id. The stored number therefore identifies the sleeping process itself.
    write_file(S + "dpkg-sleep", "");
    auto start = std::chrono::steady_clock::now();
    try {
        block_on(geoip::dpkg_package_installed("bash"));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Timed out while checking dpkg status");
    }
    auto took = std::chrono::steady_clock::now() - start;
    // The probe must wait out its limit of ten seconds. The upper bound lies far below the 60
    // seconds of the sleep, so it shows that the call did not simply wait for the program to end.
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(15));
    long pid = std::stol(read_file(S + "dpkg-sleep.pid"));
    // Guards the /proc lookup below: an id of 1 or less cannot belong to the started probe.
    ASSERT_GT(pid, 1);
    // An empty result means the process is gone. In /proc/PID/stat the state letter follows the
    // name in parentheses, as in "123 (sleep) Z", so a killed process that has not been reaped yet
    // is accepted as well.
    std::string state = read_file("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

GEOIP_SANDBOX_TEST(FirewallBaseline, TwoRunsGiveTheSameBaseline)
{
    write_file("/etc/zerun/config.yml", "blocklist_enabled: false\n");
    // These rules exist for IPv4 alone before the first run. The port 80 rule must disappear and
    // the state rule must end up once, at the top, so that both address families reach the same
    // baseline.
    sh_out("iptables -w -A INPUT -p tcp --dport 80 -j ACCEPT; iptables -w -A INPUT -m state --state "
           "ESTABLISHED,RELATED -j ACCEPT");
    zerun_test::LogCapture logs;
    block_on(configure_firewall(2222));
    block_on(configure_firewall(2222));
    for (auto [tool, icmp] : {std::pair{"iptables", "icmp"}, std::pair{"ip6tables", "ipv6-icmp"}}) {
        std::string input = sh_out(std::string(tool) + " -w -S INPUT");
        // The whole chain is compared, so the order counts too: established connections first,
        // then the jump to BLOCKLIST, and the accepting rules for loopback, SSH and ICMP after it.
        // Under the DROP policy, losing the SSH rule would shut out new connections on port 2222.
        EXPECT_EQ(input, fmt::format("-P INPUT DROP\n"
                                     "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
                                     "-A INPUT -m comment --comment Blocklist -j BLOCKLIST\n"
                                     "-A INPUT -i lo -m comment --comment \"Interface lo\" -j ACCEPT\n"
                                     "-A INPUT -p tcp -m tcp --dport 2222 -m comment --comment SSH -j ACCEPT\n"
                                     "-A INPUT -p {} -m comment --comment ICMP -j ACCEPT\n",
                                     icmp))
            << tool;
        std::string policies = sh_out(std::string(tool) + " -w -S | grep '^-P'");
        EXPECT_EQ(policies, "-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT ACCEPT\n");
    }
    // The config written above has no geoip_enabled entry, so GeoIP counts as disabled and INPUT
    // has no jump to it.
    EXPECT_TRUE(logs->contains(Level::info, TARGET, "GeoIP firewall restrictions are disabled in config"));
    EXPECT_TRUE(logs->contains(Level::info, TARGET, "Firewall configuration completed"));
    // The rules were saved for the next boot.
    EXPECT_NE(read_file("/etc/iptables/rules.v4").find("--dport 2222"), std::string::npos);
    // And the operator sees them.
    std::string shown = sh_out(zerun_test::zerun_binary() + " firewall show 2>/dev/null");
    EXPECT_EQ(shown.rfind("IPv4 configuration:\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("tcp dpt:2222 /* SSH */"), std::string::npos)
        << shown;
    // The chain is created and hooked in even with blocklist_enabled set to false; it just holds
    // no rules.
    EXPECT_NE(shown.find("\nIPv4 BLOCKLIST chain is empty.\n"), std::string::npos) << shown;
}

GEOIP_SANDBOX_TEST(FirewallBaseline, GeoipFailuresDoNotFailTheBaseline)
{
    write_file("/etc/zerun/config.yml", "blocklist_enabled: false\ngeoip_enabled: true\n");
    // One missing program is enough to make the refresh throw. configure_firewall must catch that,
    // log it as an alarm and still finish.
    std::filesystem::remove("/usr/sbin/dkms");
    zerun_test::LogCapture logs;
    block_on(configure_firewall(22));
    EXPECT_TRUE(logs->contains(Level::error, TARGET,
                               "GeoIP alarm: Failed to refresh GeoIP runtime rules after firewall baseline setup: GeoIP "
                               "tooling is missing. Install configured GeoIP packages first"));
    // The readiness check runs even after the failed refresh. It passes because no modinfo marker
    // exists and no kernel packages are listed.
    EXPECT_TRUE(logs->contains(Level::info, TARGET, "GeoIP kernel readiness check passed for all installed kernels"));
    EXPECT_TRUE(logs->contains(Level::info, TARGET, "Firewall configuration completed"));
}

// This uses the plain sandbox macro without the prepare step, so no fakes are installed. The
// privilege error has to come before any of them would be needed.
ZERUN_SANDBOX_TEST(FirewallBaseline, RootIsRequiredBeforeAnyTool, .uid = 65534)
{
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three lambdas would have different types and could not share one initializer list.
    for (auto op : {+[] { block_on(configure_firewall(22)); }, +[] { block_on(refresh_geoip_runtime_rules()); },
                    +[] { block_on(geoip::refresh_geoip_database()); }}) {
        try {
            op();
            // ADD_FAILURE records the problem and lets the loop go on to the remaining operations,
            // whereas FAIL would return from the test.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "The operation requires root privileges. Please run the program as root or with sudo.");
        }
    }
}

GEOIP_SANDBOX_TEST(GeoipSandbox, WarningBeforeTheRebootPrompt)
{
    const std::string warning = "Warning: GeoIP kernel readiness check failed. GeoIP rules may be unavailable after "
                                "reboot until DKMS rebuild succeeds.\n";
    auto printed = [] {
        testing::internal::CaptureStdout();
        block_on(zerun_server::cli::setup::warn_geoip_readiness_before_reboot());
        return testing::internal::GetCapturedStdout();
    };
    // The marker is set before GeoIP is enabled, so the empty output that follows shows that the
    // setting suppresses the warning, not a passing check.
    write_file(S + "modinfo-missing/6.1.0-18-amd64", "");
    // GeoIP not enabled: no check at all.
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(calls("modinfo"), "");

    write_file("/etc/zerun/config.yml", "geoip_enabled: true\n");
    // The module is now reported missing for the running kernel, and only the setting has changed
    // since the previous call.
    EXPECT_EQ(printed(), warning);
    std::filesystem::remove(S + "modinfo-missing/6.1.0-18-amd64");
    EXPECT_EQ(printed(), "");

    // A check that fails is logged and dropped.
    std::filesystem::remove(S + "uname-r");
    zerun_test::LogCapture logs;
    EXPECT_EQ(printed(), "");
    EXPECT_TRUE(logs->contains(Level::warn, zerun_server::cli::setup::SETUP_TARGET,
                               "Failed to evaluate GeoIP kernel readiness before reboot prompt: Failed to query running "
                               "kernel release"));
}
