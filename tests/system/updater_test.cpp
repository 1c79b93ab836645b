/*
 * Checks the system update from its small helpers up to the finished command. The helpers that
 * build argument lists, classify error texts and read apt-get output are called directly. The
 * scenarios for whole runs register themselves in a list at program start; on the host a
 * parameterized test starts this same program in a fresh sandbox once per scenario, and there the
 * list becomes the UpdaterInside tests. Control files tell the fake programs what to answer, the
 * fakes record their calls, and the scenarios compare those records with the output, the log and
 * the files left behind. The last tests run the real program's update command against the same
 * fakes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "service/scheduler.hpp"
#include "support/helpers.hpp"
#include "support/capture.hpp"
#include "support/sandbox.hpp"
#include "system/updater.hpp"

using zerun_test::read_file;
using zerun_test::write_file;

namespace fs = std::filesystem;
namespace up = zerun_server::system::updater;
using zerun_server::Error;
using zerun_server::log::Level;

namespace {

// The scenarios read these files too, so the source directory has to be visible inside the
// sandbox.
const std::string FIXTURES = std::string(ZERUN_TEST_SOURCE_DIR) + "/system/fixtures/";

std::string fixture(const std::string& name) { return read_file(FIXTURES + name); }

// Turns "a\nb\n" into "a\r\nb\r\n", the line ends a terminal would give, so that the summary
// parsers are tested with both forms.
std::string with_crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Written out in full and not built with the function under test, so a change of wording makes the
// tests fail. It holds for one package, mysql-apt-config; UpdaterMessages covers a list of two.
const std::string REFUSAL =
    "Manual package upgrade required because these packages can prompt for operator input during unattended "
    "updates: mysql-apt-config. Run sudo apt upgrade manually, complete the prompts, then rerun zerun-server "
    "update.";
const std::string BUSY =
    "Another update is already running or a previous update is still active. Wait for it to finish or run "
    "systemctl stop zerun-update.service and systemctl reset-failed zerun-update.service and remove "
    "/run/systemd/transient/zerun-update.service before retrying";

} // namespace

// ---------------------------------------------------------------------------------------------
// Pure parts: argument lists, classifiers, apt-get output.

TEST(UpdaterArgs, SystemdRunCarriesUnitWaitPipeAndPackageEnvironment)
{
    // The package environment has to stand between systemd-run's own options and apt-get, because
    // everything after the first non-option word belongs to the command that the unit runs.
    const std::vector<std::string> env{"--setenv=LANG=C", "--setenv=DEBIAN_FRONTEND=noninteractive",
                                       "--setenv=APT_LISTCHANGES_FRONTEND=none", "--setenv=NEEDRESTART_MODE=a"};
    std::vector<std::string> console{"--unit=zerun-update", "--wait", "--pipe"};
    console.insert(console.end(), env.begin(), env.end());
    console.insert(console.end(), {"apt-get", "autoremove", "-y"});
    EXPECT_EQ(up::systemd_run_args(up::apt_autoremove_args(), true), console);

    // The daily list differs in leaving out --pipe. apt-get's output then stays in the journal,
    // and the run has no counts to report.
    std::vector<std::string> daily{"--unit=zerun-update", "--wait"};
    daily.insert(daily.end(), env.begin(), env.end());
    daily.insert(daily.end(), {"apt-get", "upgrade", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                               "Dpkg::Options::=--force-confold"});
    EXPECT_EQ(up::systemd_run_args(up::apt_upgrade_args(), false), daily);

    EXPECT_EQ(up::apt_update_args(), (std::vector<std::string>{"update"}));
    // The inspection simulates the upgrade with -s, so it installs nothing and needs neither -y
    // nor the options for configuration files.
    EXPECT_EQ(up::apt_inspection_args(), (std::vector<std::string>{"-s", "upgrade"}));
}

TEST(UpdaterClassify, ErrorTexts)
{
    struct Case {
        std::string text;
        // The three answers are independent, and several rows expect false for all of them: such
        // an error is reported as it is, without fallback or special treatment.
        bool unavailable, not_loaded, busy;
    };
    // The rows mark where each match ends. The bus phrase is matched with its capital F and
    // together with systemd-run, "not loaded" needs the update unit's own name, and a time-out
    // belongs to none of the three kinds.
    const std::vector<Case> cases{
        {"Command failed: systemd-run [\"--unit=zerun-update\"] status exit code 1 stdout 0 bytes stderr 120 bytes "
         "output excerpt: System has not been booted with systemd as init system (PID 1). Can't operate. Failed to "
         "connect to bus: Host is down",
         true, false, false},
        {"Command failed: systemd-run [] status exit code 1 output excerpt: Failed to connect to system scope bus "
         "via local transport: No such file or directory",
         true, false, false},
        {"Command failed: systemd-run [] output excerpt: Failed to connect to private bus", true, false, false},
        // The bus phrase alone is not enough: it must come from systemd-run.
        {"Command failed: systemctl [\"stop\"] output excerpt: Failed to connect to bus: Host is down", false, false,
         false},
        {"Command failed: systemd-run [] output excerpt: failed to connect to bus", false, false, false},
        {"Command failed: systemctl [\"reset-failed\", \"zerun-update.service\"] status exit code 1 output excerpt: "
         "Failed to reset failed state of unit zerun-update.service: Unit zerun-update.service not loaded.",
         false, true, false},
        {"output excerpt: Unit zerun-update.service could not be found.", false, true, false},
        {"output excerpt: Unit other.service not loaded.", false, false, false},
        {"Command failed: systemd-run [] output excerpt: Failed to start transient service unit: Unit "
         "zerun-update.service was already loaded or has a fragment file.",
         false, false, true},
        {"Command timed out: systemd-run [\"--unit=zerun-update\"] no stdout or stderr output captured before "
         "termination",
         false, false, false},
        {"Command timed out: systemctl [\"stop\"]", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(up::is_systemd_unavailable(c.text), c.unavailable);
        EXPECT_EQ(up::is_unit_not_loaded(c.text), c.not_loaded);
        EXPECT_EQ(up::is_unit_busy(c.text), c.busy);
    }
}

TEST(UpdaterSummary, CountsFromRealAptOutput)
{
    struct Case {
        std::string name;
        std::string output;
        // The counts stay text, and an absent one differs from "0". An upgrade with nothing to do
        // reports "0", while a package list update has no summary line and gives nullopt.
        std::optional<std::string> upgraded, removed;
    };
    const std::vector<Case> cases{
        {"upgrade", fixture("apt-get-upgrade.txt"), "5", "0"},
        {"upgrade, CRLF", with_crlf(fixture("apt-get-upgrade.txt")), "5", "0"},
        {"upgrade with a package kept back", fixture("apt-get-upgrade-kept-back.txt"), "1", "0"},
        {"nothing to upgrade", fixture("apt-get-upgrade-nothing.txt"), "0", "0"},
        {"autoremove", fixture("apt-get-autoremove.txt"), "0", "2"},
        {"autoremove, CRLF", with_crlf(fixture("apt-get-autoremove.txt")), "0", "2"},
        {"package list update has no summary", fixture("apt-get-update.txt"), std::nullopt, std::nullopt},
        // What systemd-run prints without --pipe: apt-get's output went to the journal.
        {"daily run", "Running as unit: zerun-update.service; invocation ID: 4c0e\n", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        // A summary line whose first field is empty is passed over; the search goes on.
        {"empty first field", " , 1 upgraded, 0 newly installed,\n3 upgraded, 0 newly installed, 4 to remove and 0 "
                              "not upgraded.\n",
         "3", "4"},
        // Without "to remove" a line counts for the upgrade only.
        {"no removal field", "2 upgraded, 1 newly installed, 0 not upgraded.\n", "2", std::nullopt},
        {"last line without line feed", "Reading package lists...\n9 upgraded, 0 newly installed, 0 to remove and 0 "
                                        "not upgraded.",
         "9", "0"},
    };
    // Both parsers read the same output, since upgrade and autoremove end in the same kind of
    // summary line and each parser takes its own field from it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(up::parse_upgraded_summary(c.output), c.upgraded);
        EXPECT_EQ(up::parse_removed_summary(c.output), c.removed);
    }
}

TEST(UpdaterInspection, FindsPromptingPackagesOnlyInInstLines)
{
    EXPECT_EQ(up::find_prompting_packages(fixture("apt-get-simulate-mysql.txt")),
              (std::vector<std::string>{"mysql-apt-config"}));
    EXPECT_TRUE(up::find_prompting_packages(fixture("apt-get-simulate-upgrade.txt")).empty());
    // Near misses: another action word in front, a longer package name that begins with the listed
    // one, and an "Inst" line without a name. A match on part of the text would refuse upgrades
    // that ask nothing.
    EXPECT_TRUE(up::find_prompting_packages("Conf mysql-apt-config (0.8.33-1 [all])\n"
                                            "Inst mysql-apt-config-extra [1] (2 [all])\n"
                                            "Inst\n"
                                            "Inst  mysql-apt-configs [1] (2)\n"
                                            "Remv mysql-apt-config [1]\n")
                    .empty());
    // Leading blanks, a tab between the words and a carriage return at the end do not hide the
    // package, and none of them ends up in the returned name.
    EXPECT_EQ(up::find_prompting_packages("  Inst\tmysql-apt-config\r\n"), (std::vector<std::string>{"mysql-apt-config"}));
}

TEST(UpdaterMessages, RefusalAndBusyTexts)
{
    EXPECT_EQ(up::manual_upgrade_required_error({"mysql-apt-config"}).message(), REFUSAL);
    EXPECT_EQ(up::manual_upgrade_required_error({"a", "b"}).message(),
              "Manual package upgrade required because these packages can prompt for operator input during "
              "unattended updates: a, b. Run sudo apt upgrade manually, complete the prompts, then rerun "
              "zerun-server update.");
    EXPECT_EQ(up::unit_busy_error().message(), BUSY);
    // Without causes the final error report stays one line long.
    EXPECT_TRUE(up::unit_busy_error().causes().empty());
}

TEST(UpdaterUnitState, OnlyFinishedUnitsAreCleared)
{
    for (const char* s : {"inactive", "failed"})
        EXPECT_TRUE(up::is_unit_state_finished(s)) << s;
    // The empty text stands for a state that could not be read. It counts as not finished, so a
    // unit that may still be running is not cleared.
    for (const char* s : {"active", "activating", "deactivating", "reloading", "refreshing", ""})
        EXPECT_FALSE(up::is_unit_state_finished(s)) << s;
}

// ---------------------------------------------------------------------------------------------
// Whole runs. They start systemd-run, systemctl and apt-get, so they run only inside the sandbox:
// each UpdaterSandbox test starts this test program inside a fresh sandbox, where the matching
// UpdaterInside test runs against fake programs first on PATH, with a refusing script bound over
// the real ones in case anything slipped past PATH.

namespace {

// This path and the next end in a slash because names are appended directly. Both must agree with
// the paths written out in FAKE_SCRIPT.
const std::string CTL = "/run/sandbox/ctl/";
const std::string CALLS = "/run/sandbox/calls/";
const std::string UNIT_FILE = "/run/systemd/transient/zerun-update.service";
// The order and form are those of the env line in FAKE_SCRIPT. A variable that did not reach the
// program would show as "unset" and break the comparison.
const std::string APT_ENV_SEEN = "LANG=C DEBIAN_FRONTEND=noninteractive APT_LISTCHANGES_FRONTEND=none NEEDRESTART_MODE=a";

// One script for the three fakes. Each call appends "args|environment|stdin|unit file" to
// calls/NAME. The step (update, inspect, upgrade, autoremove; for systemctl its verb) selects
// the control files ctl/NAME.STEP.{status,err,out,sleep}; apt's own output is ctl/apt.STEP.out.
// Like the real one, the systemd-run fake refuses to start while the unit file exists, keeps the
// file while apt-get "runs" and passes apt-get's output through only with --pipe.
const char* FAKE_SCRIPT = R"FAKE(#!/bin/bash
name=$(basename "$0")
ctl=/run/sandbox/ctl
unit=/run/systemd/transient/zerun-update.service
key=""
if [ "$name" = systemctl ]; then
    key=$1
else
    for a in "$@"; do
        case "$a" in
        -s) key=inspect; break ;;
        update|upgrade|autoremove) key=$a; break ;;
        esac
    done
fi
env="LANG=${LANG-unset} DEBIAN_FRONTEND=${DEBIAN_FRONTEND-unset} APT_LISTCHANGES_FRONTEND=${APT_LISTCHANGES_FRONTEND-unset} NEEDRESTART_MODE=${NEEDRESTART_MODE-unset}"
if [ -p /dev/stdin ]; then input="pipe:$(cat | wc -c)"; else input=inherited; fi
if [ -e "$unit" ]; then seen=present; else seen=absent; fi
printf '%s|%s|%s|%s\n' "$*" "$env" "$input" "$seen" >> "/run/sandbox/calls/$name"
f=$ctl/$name.$key
if [ -f "$f.status" ]; then
    [ -f "$f.err" ] && cat "$f.err" >&2
    [ -f "$f.out" ] && cat "$f.out"
    exit "$(cat "$f.status")"
fi
case "$name" in
systemd-run)
    if [ -e "$unit" ]; then
        echo "Failed to start transient service unit: Unit zerun-update.service was already loaded or has a fragment file." >&2
        exit 1
    fi
    mkdir -p "${unit%/*}" && echo "# transient unit" > "$unit"
    [ -f "$f.sleep" ] && sleep "$(cat "$f.sleep")"
    echo "Running as unit: zerun-update.service; invocation ID: 5d1e0a8f2c7b4e0f9a3d6c1b8e2f7a40" >&2
    case " $* " in
    *" --pipe "*) cat "$ctl/apt.$key.out" 2>/dev/null ;;
    *) echo "Finished with result: success" >&2 ;;
    esac
    rm -f "$unit"
    ;;
apt-get) cat "$ctl/apt.$key.out" 2>/dev/null ;;
systemctl) [ -f "$f.out" ] && cat "$f.out" ;;
esac
exit 0
)FAKE";

// For example, ctl("systemd-run.update.status", "1") makes the fake systemd-run exit with 1 at the
// update step. The .err text is printed only when there is a .status file too, and a .sleep file
// has no effect beside a .status file, because the script exits before it gets there.
void ctl(const std::string& name, const std::string& content) { write_file(CTL + name, content); }

// A fake creates its record file on its first call. Tests that expect a program not to be used
// rely on getting an empty list here when there is no file.
std::vector<std::string> calls(const std::string& name)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(CALLS + name));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The defaults describe the normal call: standard input is a pipe that delivers 0 bytes, and no
// unit file exists at the moment the fake starts. The order of the parts must match the printf in
// FAKE_SCRIPT.
std::string call_line(const std::string& args, const std::string& env, const std::string& input = "pipe:0",
                      const std::string& unit = "absent")
{
    return args + "|" + env + "|" + input + "|" + unit;
}

// Field n of a recorded call: 0 arguments, 1 environment, 2 standard input, 3 unit file.
std::string field(const std::string& line, int n)
{
    // Each round moves start to just behind the next separator. In "a|b|c|d" with n = 2 it goes
    // from 0 to 2 to 4, and the text up to the separator at 5 is "c". For field 3 there is no
    // further separator, so substr runs to the end of the line. n must not be above 3, and the
    // arguments must not contain the separator.
    std::size_t start = 0;
    for (int i = 0; i < n; ++i)
        start = line.find('|', start) + 1;
    return line.substr(start, line.find('|', start) - start);
}

// Joined with single blanks, the way the shell's "$*" joins the arguments in the record. The
// --setenv options are part of these arguments; the environment that systemd-run itself gets is
// recorded separately.
std::string unit_args(const std::string& apt_args, bool pipe)
{
    return std::string("--unit=zerun-update --wait ") + (pipe ? "--pipe " : "") +
           "--setenv=LANG=C --setenv=DEBIAN_FRONTEND=noninteractive --setenv=APT_LISTCHANGES_FRONTEND=none "
           "--setenv=NEEDRESTART_MODE=a apt-get " +
           apt_args;
}

// Used for the unit run and for the direct fallback, which must pass apt-get the same options.
const std::string UPGRADE_ARGS = "upgrade -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";

// Fresh fakes and control files, apt-get answering with the captured outputs, no unit file.
void reset_fakes()
{
    // Control files of an earlier scenario must go, or its failures would repeat in the next one.
    // This also means that ctl() calls have to come after reset_fakes().
    fs::remove_all(CTL);
    fs::remove_all(CALLS);
    // The fakes append to their record files with >> and do not create the directory themselves.
    fs::create_directories(CALLS);
    fs::remove(UNIT_FILE);
    // Removes work files of earlier runs, so that work_files() lists what the current run left.
    fs::remove_all("/srv/zerun");
    for (const char* name : {"systemd-run", "systemctl", "apt-get"}) {
        std::string path = std::string("/run/sandbox/bin/") + name;
        write_file(path, FAKE_SCRIPT);
        // The fakes are started by name through PATH, which needs the execute permission.
        chmod(path.c_str(), 0755);
    }
    // The default answers give a run that succeeds: nothing prompts, 5 packages are upgraded and 2
    // removed. Scenarios replace single files after this.
    ctl("apt.update.out", fixture("apt-get-update.txt"));
    ctl("apt.inspect.out", fixture("apt-get-simulate-upgrade.txt"));
    ctl("apt.upgrade.out", fixture("apt-get-upgrade.txt"));
    ctl("apt.autoremove.out", fixture("apt-get-autoremove.txt"));
}

struct RunResult {
    // Empty after a successful run. A failed run keeps the whole error, so that message and causes
    // can be checked apart.
    std::optional<Error> error;
    std::string out;
    std::string err;
};

// Runs the update to its end on the calling thread and collects what it prints. console selects
// between the operator's run, with progress lines, and the daily run, which uses the log alone.
// Default limits serve all scenarios except those that test time-outs.
RunResult run_update(bool console, up::UpdateLimits limits = {})
{
    RunResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        zerun_server::runtime::block_on(up::run_system_update(console, limits));
    } catch (const Error& e) {
        r.error = e;
    }
    // Reached after an Error as well, since the catch above does not leave the function. Both
    // captures have to be ended here, because GoogleTest allows one capture per stream at a time
    // and the next run starts new ones.
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Gives an empty list when the directory does not exist, as after reset_fakes(), where no run has
// made it yet.
std::vector<std::string> work_files()
{
    std::vector<std::string> names;
    if (fs::exists("/srv/zerun/tmp"))
        for (const auto& e : fs::directory_iterator("/srv/zerun/tmp"))
            names.push_back(e.path().string());
    return names;
}

constexpr std::string_view T = up::LOG_TARGET;

// Scenarios that run inside the sandbox. They are registered as tests only there (see the end
// of this file), so a run on the host lists none of them.
struct InsideScenario {
    const char* name;
    void (*body)();
};

// The list is a static inside the function, so it is created on first use. The registrars fill it
// while the program's static objects are being set up, and it must exist before the first of them
// runs.
std::vector<InsideScenario>& inside_scenarios()
{
    static std::vector<InsideScenario> all;
    return all;
}

struct InsideRegistrar {
    InsideRegistrar(const char* name, void (*body)()) { inside_scenarios().push_back({name, body}); }
};

// INSIDE_SCENARIO(BusyUnit) declares inside_BusyUnit(), puts it on the list under "BusyUnit" and
// then opens its definition, which the braces after the macro complete. The same name serves as
// the parameter name on the host and as UpdaterInside.BusyUnit in the sandbox, so it must be
// unique and fit for a GoogleTest name.
#define INSIDE_SCENARIO(name_)                                                                     \
    void inside_##name_();                                                                         \
    const InsideRegistrar inside_registrar_##name_(#name_, inside_##name_);                        \
    void inside_##name_()

// One line for each step that has a message, between the start and end lines. The inspection
// before the upgrade prints none.
const std::string CONSOLE_SUCCESS = "Starting system update\nUpdating package list\nUpgrading packages\n"
                                    "Removing old packages\nSystem update completed successfully\n";

} // namespace

INSIDE_SCENARIO(ConsoleRun)
{
    reset_fakes();
    zerun_test::LogCapture logs;
    auto r = run_update(true);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.out, CONSOLE_SUCCESS);
    EXPECT_EQ(r.err, "");

    // The environment reaches apt-get inside the unit through --setenv; systemd-run itself also
    // runs with it and with an empty standard input.
    EXPECT_EQ(calls("systemd-run"),
              (std::vector<std::string>{call_line(unit_args("update", true), APT_ENV_SEEN),
                                        call_line(unit_args(UPGRADE_ARGS, true), APT_ENV_SEEN),
                                        call_line(unit_args("autoremove -y", true), APT_ENV_SEEN)}));
    // The inspection calls apt-get directly and not through the unit. It is therefore the one
    // apt-get call on record, as the fake systemd-run does not start apt-get.
    EXPECT_EQ(calls("apt-get"), (std::vector<std::string>{call_line("-s upgrade", APT_ENV_SEEN)}));
    // There was no unit file at the start, so the run had no reason to ask for a unit's state.
    EXPECT_TRUE(calls("systemctl").empty());

    // The counts 5 and 2 come from the captured upgrade and autoremove outputs, which the fake
    // passes through because of --pipe.
    for (const char* m : {"Starting system update", "Updating package list", "Package list updated",
                          "Upgrading packages", "Packages upgraded: 5", "Removing old packages",
                          "Old packages removed: 2", "System update completed successfully"})
        EXPECT_TRUE(logs->contains(Level::info, T, m)) << m;
    EXPECT_FALSE(logs->contains_text("stale"));
    // The work file is gone after a successful run.
    EXPECT_TRUE(fs::is_directory("/srv/zerun/tmp"));
    EXPECT_TRUE(work_files().empty());
}

INSIDE_SCENARIO(LogOnlyRun)
{
    reset_fakes();
    zerun_test::LogCapture logs;
    auto r = run_update(false);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls("systemd-run"),
              (std::vector<std::string>{call_line(unit_args("update", false), APT_ENV_SEEN),
                                        call_line(unit_args(UPGRADE_ARGS, false), APT_ENV_SEEN),
                                        call_line(unit_args("autoremove -y", false), APT_ENV_SEEN)}));
    // Without --pipe apt-get's output goes to the journal: no counts.
    EXPECT_TRUE(logs->contains(Level::info, T, "Packages upgraded"));
    EXPECT_TRUE(logs->contains(Level::info, T, "Old packages removed"));
    // The text with a colon is the form that carries a count. The checks above find the form
    // without it.
    EXPECT_FALSE(logs->contains_text("Packages upgraded:"));
    EXPECT_FALSE(logs->contains_text("Old packages removed:"));
    EXPECT_TRUE(logs->contains(Level::info, T, "System update completed successfully"));
    EXPECT_TRUE(work_files().empty());
}

INSIDE_SCENARIO(PromptingPackageRefusesBeforeUpgrade)
{
    reset_fakes();
    ctl("apt.inspect.out", fixture("apt-get-simulate-mysql.txt"));
    zerun_test::LogCapture logs;
    auto r = run_update(true);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), REFUSAL);
    // With a cause the report below would grow beyond its second line.
    EXPECT_TRUE(r.error->causes().empty());
    EXPECT_EQ(r.out, "Starting system update\nUpdating package list\n");
    EXPECT_EQ(r.err, REFUSAL + "\n");
    // With the process's final report the operator sees exactly these two lines on stderr.
    EXPECT_EQ(r.err + zerun_server::format_error_report(*r.error), REFUSAL + "\nError: " + REFUSAL + "\n");
    EXPECT_TRUE(logs->contains(Level::warn, T, REFUSAL));
    EXPECT_EQ(calls("systemd-run").size(), 1u); // the package-list update only
    EXPECT_FALSE(logs->contains_text("Upgrading packages"));

    // In the daily run nothing reaches the terminal.
    reset_fakes();
    // The reset put the harmless inspection output back, so the prompting one has to be written
    // again for the second run.
    ctl("apt.inspect.out", fixture("apt-get-simulate-mysql.txt"));
    r = run_update(false);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), REFUSAL);
    EXPECT_EQ(r.out + r.err, "");
}

INSIDE_SCENARIO(InspectionFailure)
{
    reset_fakes();
    // The fake recognizes the simulated upgrade by -s and calls that step inspect, so the real
    // upgrade step is not affected by this file.
    ctl("apt-get.inspect.status", "100");
    ctl("apt-get.inspect.err", "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt)\n");
    auto r = run_update(true);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "Failed to inspect pending package upgrades");
    // The message names the step, and the command error that led to it follows as the single
    // cause. Only its beginning is compared, up to the exit code.
    ASSERT_EQ(r.error->causes().size(), 1u);
    EXPECT_EQ(r.error->causes()[0].rfind("Command failed: apt-get [\"-s\", \"upgrade\"] status exit code 100", 0), 0u)
        << r.error->causes()[0];
    // No step message of its own.
    EXPECT_EQ(r.out, "Starting system update\nUpdating package list\n");
    EXPECT_EQ(r.err, "");
}

INSIDE_SCENARIO(BusyUnit)
{
    reset_fakes();
    // No unit file exists here, so nothing points to another update before the start. The refusal
    // comes from systemd-run itself, as it would if another update began in between.
    ctl("systemd-run.update.status", "1");
    ctl("systemd-run.update.err", "Failed to start transient service unit: Unit zerun-update.service was already "
                                  "loaded or has a fragment file.\n");
    zerun_test::LogCapture logs;
    auto r = run_update(true);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), BUSY);
    // systemd-run's own error text is replaced by the advice to the operator and is not kept as a
    // cause.
    EXPECT_TRUE(r.error->causes().empty());
    EXPECT_EQ(r.out, "Starting system update\nUpdating package list\n");
    EXPECT_EQ(r.err, "Failed to update package list: " + BUSY + "\n");
    EXPECT_TRUE(logs->contains(Level::error, T, "Failed to update package list: " + BUSY));
    // A busy unit ends the run at the first step, before the inspection would have called apt-get.
    EXPECT_TRUE(calls("apt-get").empty());
}

INSIDE_SCENARIO(RunningUnitIsLeftAlone)
{
    reset_fakes();
    for (const char* state : {"active", "activating", "deactivating", "reloading"}) {
        SCOPED_TRACE(state);
        reset_fakes();
        write_file(UNIT_FILE, "# transient unit of the other update\n");
        // systemctl show prints the state with a line feed, so the reader has to strip it before
        // comparing.
        ctl("systemctl.show.out", std::string(state) + "\n");
        zerun_test::LogCapture logs;
        auto r = run_update(true);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message(), BUSY);
        auto sc = calls("systemctl");
        // A single call, the question for the state. A reset or a stop would interfere with the
        // other update.
        ASSERT_EQ(sc.size(), 1u);
        EXPECT_EQ(field(sc[0], 0), "show --property=ActiveState --value zerun-update.service");
        EXPECT_EQ(field(sc[0], 3), "present");
        // The file belongs to the update that is still going on and must stay exactly as it was.
        EXPECT_EQ(read_file(UNIT_FILE), "# transient unit of the other update\n");
        EXPECT_FALSE(logs->contains_text("Found stale zerun-update unit, resetting"));
        EXPECT_EQ(r.err, "Failed to update package list: " + BUSY + "\n");
    }
}

INSIDE_SCENARIO(FinishedUnitIsClearedFirst)
{
    reset_fakes();
    for (const char* state : {"inactive", "failed"}) {
        SCOPED_TRACE(state);
        reset_fakes();
        write_file(UNIT_FILE, "# left over\n");
        ctl("systemctl.show.out", std::string(state) + "\n");
        zerun_test::LogCapture logs;
        auto r = run_update(true);
        ASSERT_FALSE(r.error) << r.error->message();
        EXPECT_EQ(r.out, CONSOLE_SUCCESS);
        auto sc = calls("systemctl");
        // The state is asked first and the unit is reset afterwards. The order matters, because
        // the reset is meant for units that have finished.
        ASSERT_EQ(sc.size(), 2u);
        EXPECT_EQ(field(sc[0], 0), "show --property=ActiveState --value zerun-update.service");
        EXPECT_EQ(field(sc[1], 0), "reset-failed zerun-update.service");
        // The file is gone before the first unit run.
        auto sr = calls("systemd-run");
        ASSERT_EQ(sr.size(), 3u);
        // call_line() expects "absent" by default, so this comparison also proves that the
        // left-over file was removed before systemd-run started. With the file in place the fake
        // would have refused.
        EXPECT_EQ(sr[0], call_line(unit_args("update", true), APT_ENV_SEEN));
        EXPECT_TRUE(logs->contains(Level::warn, T, "Found stale zerun-update unit, resetting"));
        EXPECT_TRUE(logs->contains(Level::info, T,
                                   "Removed stale transient update unit file /run/systemd/transient/zerun-update.service"));
    }
}

INSIDE_SCENARIO(StaleUnitResetOutcomes)
{
    reset_fakes();
    // A unit that systemd no longer knows counts as reset.
    write_file(UNIT_FILE, "# left over\n");
    ctl("systemctl.show.out", "inactive\n");
    // systemctl fails here, but its text says that the unit is not loaded. That is the state the
    // reset should bring about, so the run goes on and removes the file.
    ctl("systemctl.reset-failed.status", "1");
    ctl("systemctl.reset-failed.err",
        "Failed to reset failed state of unit zerun-update.service: Unit zerun-update.service not loaded.\n");
    {
        zerun_test::LogCapture logs;
        auto r = run_update(false);
        ASSERT_FALSE(r.error) << r.error->message();
        EXPECT_TRUE(logs->contains(Level::debug, T,
                                   "Transient update unit zerun-update.service was already cleared before reset"));
        EXPECT_FALSE(fs::exists(UNIT_FILE));
    }

    // Any other reset failure ends the run before anything else, the file left in place.
    reset_fakes();
    write_file(UNIT_FILE, "# left over\n");
    ctl("systemctl.show.out", "failed\n");
    ctl("systemctl.reset-failed.status", "1");
    ctl("systemctl.reset-failed.err", "Failed to reset failed state of unit zerun-update.service: Access denied\n");
    auto r = run_update(true);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "Failed to reset failed zerun-update unit");
    ASSERT_EQ(r.error->causes().size(), 1u);
    EXPECT_NE(r.error->causes()[0].find("Access denied"), std::string::npos);
    EXPECT_TRUE(calls("systemd-run").empty());
    EXPECT_TRUE(fs::exists(UNIT_FILE));
    // The start line alone: the run ended before the package list step was announced.
    EXPECT_EQ(r.out, "Starting system update\n");
}

INSIDE_SCENARIO(NoBusFallsBackToDirectAptGet)
{
    reset_fakes();
    // Each of the three unit steps fails with the bus error. The fake exits before it writes a
    // unit file, as the status file is looked at first.
    for (const char* step : {"update", "upgrade", "autoremove"}) {
        ctl(std::string("systemd-run.") + step + ".status", "1");
        ctl(std::string("systemd-run.") + step + ".err",
            "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
            "Failed to connect to bus: Host is down\n");
    }
    zerun_test::LogCapture logs;
    auto r = run_update(true);
    ASSERT_FALSE(r.error) << r.error->message();
    const std::string warning = "systemd bus is not available. Falling back to direct apt-get execution";
    EXPECT_EQ(r.out, CONSOLE_SUCCESS);
    // Three warnings, one per step: each step tries systemd-run again instead of remembering the
    // earlier failure.
    EXPECT_EQ(r.err, warning + "\n" + warning + "\n" + warning + "\n");
    // All the work arrives at apt-get now, with the inspection in its usual place between update
    // and upgrade. The direct calls get the package environment from the process, since no
    // --setenv is involved.
    EXPECT_EQ(calls("apt-get"), (std::vector<std::string>{call_line("update", APT_ENV_SEEN),
                                                          call_line("-s upgrade", APT_ENV_SEEN),
                                                          call_line(UPGRADE_ARGS, APT_ENV_SEEN),
                                                          call_line("autoremove -y", APT_ENV_SEEN)}));
    EXPECT_TRUE(logs->contains(Level::warn, T, warning));
    // The direct runs bring their output back, so even a daily run would have counts.
    EXPECT_TRUE(logs->contains(Level::info, T, "Packages upgraded: 5"));
    EXPECT_TRUE(logs->contains(Level::info, T, "Old packages removed: 2"));
}

INSIDE_SCENARIO(FallbackFailure)
{
    reset_fakes();
    // The update step falls back and succeeds; the upgrade step falls back and fails there too.
    // autoremove needs no control file, because the run ends with the failed upgrade.
    for (const char* step : {"update", "upgrade"}) {
        ctl(std::string("systemd-run.") + step + ".status", "1");
        ctl(std::string("systemd-run.") + step + ".err", "Failed to connect to bus: No such file or directory\n");
    }
    ctl("apt-get.upgrade.status", "100");
    ctl("apt-get.upgrade.err", "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct "
                               "the problem.\n");
    auto r = run_update(false);
    ASSERT_TRUE(r.error);
    const std::string& msg = r.error->message();
    // Both failures stay visible: the message carries the systemd-run error that led to the
    // fallback, and the cause below carries the error of the direct apt-get call.
    EXPECT_EQ(msg.rfind("Fallback apt-get command failed after systemd-run error: Command failed: systemd-run "
                        "[\"--unit=zerun-update\", \"--wait\", ",
                        0),
              0u)
        << msg;
    EXPECT_NE(msg.find("Failed to connect to bus: No such file or directory"), std::string::npos);
    ASSERT_EQ(r.error->causes().size(), 1u);
    EXPECT_EQ(r.error->causes()[0].rfind("Command failed: apt-get [\"upgrade\", \"-y\"", 0), 0u);
    EXPECT_NE(r.error->causes()[0].find("dpkg was interrupted"), std::string::npos);
    EXPECT_EQ(r.out + r.err, "");
}

namespace {

struct TimeoutRun {
    RunResult result;
    double seconds = 0;
};

// The autoremove unit run hangs; its time limit is cut to one second.
TimeoutRun run_with_hanging_autoremove()
{
    // The fake sleeps after writing the unit file and before removing it. Killed in that state it
    // leaves the file behind, just what the clean-up has to deal with.
    ctl("systemd-run.autoremove.sleep", "60");
    up::UpdateLimits limits;
    limits.autoremove = 1;
    // A steady clock, so that a change of the system time cannot distort the measured duration.
    auto start = std::chrono::steady_clock::now();
    TimeoutRun t;
    t.result = run_update(true, limits);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
}

} // namespace

INSIDE_SCENARIO(TimeOutStopsResetsAndRemovesTheUnit)
{
    reset_fakes();
    zerun_test::LogCapture logs;
    auto t = run_with_hanging_autoremove();
    auto& r = t.result;
    ASSERT_TRUE(r.error);
    const std::string& msg = r.error->message();
    EXPECT_EQ(msg.rfind("Command timed out: systemd-run [\"--unit=zerun-update\"", 0), 0u) << msg;
    // The fake would sleep for 60 seconds. A run below 15 shows that the limit of 1 second ended
    // the command and that the clean-up did not wait for it.
    EXPECT_LT(t.seconds, 15.0);
    EXPECT_EQ(r.out, "Starting system update\nUpdating package list\nUpgrading packages\nRemoving old packages\n");
    EXPECT_EQ(r.err, "Failed to remove old packages: " + msg + "\n");

    auto sc = calls("systemctl");
    // The unit must be stopped before its failed state can be reset. The state is not asked for,
    // because no unit file was there when the run began.
    ASSERT_EQ(sc.size(), 2u);
    EXPECT_EQ(field(sc[0], 0), "stop zerun-update.service");
    EXPECT_EQ(field(sc[1], 0), "reset-failed zerun-update.service");
    EXPECT_FALSE(fs::exists(UNIT_FILE));
    for (const auto& [level, m] : std::vector<std::pair<Level, std::string>>{
             {Level::warn, "Timed out update command left zerun-update.service running. Stopping the transient unit"},
             {Level::info, "Stopped transient update unit zerun-update.service"},
             {Level::info, "Removed stale transient update unit file /run/systemd/transient/zerun-update.service"},
             {Level::error, "Failed to remove old packages: " + msg}})
        EXPECT_TRUE(logs->contains(level, T, m)) << m;
    EXPECT_FALSE(logs->contains_text("System update completed successfully"));

    // The work file of the failed run stays, holding the upgrade's output.
    auto files = work_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).filename().string().rfind("system_update.", 0), 0u);
    // The file holds the output of the upgrade alone, followed by a line feed. Output of the
    // package list update is not in it, and autoremove did not get far enough to add any.
    EXPECT_EQ(read_file(files[0]), fixture("apt-get-upgrade.txt") + "\n");
    struct stat st{};
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    // The mask leaves the permission bits. The file must be readable and writable by its owner and
    // by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSIDE_SCENARIO(TimeOutCleanupOutcomes)
{
    reset_fakes();
    {
        // A unit that is gone already counts as stopped; the reset still runs.
        ctl("systemctl.stop.status", "5");
        ctl("systemctl.stop.err", "Failed to stop zerun-update.service: Unit zerun-update.service not loaded.\n");
        zerun_test::LogCapture logs;
        auto t = run_with_hanging_autoremove();
        ASSERT_TRUE(t.result.error);
        EXPECT_EQ(t.result.error->message().rfind("Command timed out: systemd-run", 0), 0u);
        EXPECT_TRUE(logs->contains(Level::debug, T,
                                   "Transient update unit zerun-update.service was already stopped before timeout "
                                   "cleanup"));
        EXPECT_EQ(calls("systemctl").size(), 2u);
        EXPECT_FALSE(fs::exists(UNIT_FILE));
        EXPECT_FALSE(logs->contains_text("Failed to clean up"));
    }
    {
        // Any other stop failure skips reset and removal; it is logged and the time-out stays the error.
        reset_fakes();
        ctl("systemctl.stop.status", "1");
        ctl("systemctl.stop.err", "Failed to stop zerun-update.service: Access denied\n");
        zerun_test::LogCapture logs;
        auto t = run_with_hanging_autoremove();
        ASSERT_TRUE(t.result.error);
        EXPECT_EQ(t.result.error->message().rfind("Command timed out: systemd-run", 0), 0u);
        EXPECT_TRUE(logs->contains(Level::error, T,
                                   "Failed to clean up timed out update unit: Failed to stop timed out zerun-update "
                                   "unit"));
        auto sc = calls("systemctl");
        ASSERT_EQ(sc.size(), 1u);
        EXPECT_EQ(field(sc[0], 0), "stop zerun-update.service");
        // With the stop refused the unit may still be running, so its file stays where it is.
        EXPECT_TRUE(fs::exists(UNIT_FILE));
    }
}

INSIDE_SCENARIO(DailyScheduleRunsTheLogOnlyUpdate)
{
    reset_fakes();
    // The schedule's own system-update step, alone: the other jobs belong to other modules.
    auto jobs = zerun_server::service::scheduler::default_daily_jobs();
    ASSERT_TRUE(jobs.system_update);
    // The other jobs of the cycle stay empty, so the cycle below has just the update to run.
    zerun_server::service::scheduler::DailyJobs only_update;
    only_update.system_update = jobs.system_update;

    zerun_test::LogCapture logs;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    zerun_server::runtime::block_on(zerun_server::service::scheduler::run_daily_cycle(only_update));
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls("systemd-run").size(), 3u);
    EXPECT_EQ(calls("systemd-run")[0], call_line(unit_args("update", false), APT_ENV_SEEN));
    EXPECT_TRUE(logs->contains(Level::info, T, "System update completed successfully"));

    // A failed update is logged by the schedule, which goes on.
    reset_fakes();
    // A unit file with the state "active" looks like an update in progress, the simplest way to
    // make the scheduled one fail.
    write_file(UNIT_FILE, "# the operator's update\n");
    ctl("systemctl.show.out", "active\n");
    zerun_server::runtime::block_on(zerun_server::service::scheduler::run_daily_cycle(only_update));
    // The error is logged under the scheduler's own target. An exception out of the cycle would
    // have failed the test at the line above, so getting here shows that it was caught.
    EXPECT_TRUE(logs->contains(Level::error, "zerun_server::service::scheduler", "Scheduled system update failed: " + BUSY));
}

// ---------------------------------------------------------------------------------------------

namespace {

// Binds a refusing script over the real programs (inside the sandbox's own mount namespace only),
// so a call that slipped past the fakes on PATH fails loudly instead of touching the host.
const std::string SAFETY_NET = R"(set -e
printf '#!/bin/sh\necho "refused: the real $0 must not run in tests" >&2\nexit 99\n' > /run/sandbox/refuse
chmod 0755 /run/sandbox/refuse
for p in /usr/bin/systemd-run /usr/bin/systemctl /usr/bin/apt-get /usr/sbin/apt-get; do
    if [ -e "$p" ]; then mount --bind /run/sandbox/refuse "$p"; fi
done
if [ -e /usr/bin/systemctl ]; then /usr/bin/systemctl status 2>&1 | grep -q refused; fi
set +e
)";

void expect_inside(const std::string& name)
{
    zerun_test::Sandbox box;
    // The binds and the inner test run in the same shell call. The bind script switches on set -e
    // at its start, so a bind that fails ends the call before the scenario begins.
    auto r = box.run(SAFETY_NET + zerun_test::inner_command("UpdaterInside." + name));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The exit status is not enough: a filter that matches no test also ends with 0. The line with
    // "1 test." proves that the scenario was found and run.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
}

} // namespace

class UpdaterSandbox : public testing::TestWithParam<std::string> {};

// One host test per scenario. Each gets a new sandbox, so files and mounts of one scenario do not
// reach another.
TEST_P(UpdaterSandbox, Scenario)
{
    ZERUN_REQUIRE_SANDBOX();
    expect_inside(GetParam());
}

std::vector<std::string> scenario_names()
{
    std::vector<std::string> names;
    for (const auto& s : inside_scenarios())
        names.emplace_back(s.name);
    return names;
}

// The last argument uses the scenario's name as the test name in place of a number, so a failure
// shows up as Updater/UpdaterSandbox.Scenario/BusyUnit and one scenario can be selected with a
// filter.
INSTANTIATE_TEST_SUITE_P(Updater, UpdaterSandbox, testing::ValuesIn(scenario_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

namespace {

// Lets a plain function run as a GoogleTest test. RegisterTest() needs an object of a Test class,
// and the TEST macros cannot be used for names that come from a list.
class InsideTest : public testing::Test {
public:
    explicit InsideTest(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

// Inside the sandbox (started by UpdaterSandbox) the scenarios become tests of their own.
const bool inside_registered = [] {
    // On the host nothing is registered, so the scenarios cannot be started there directly. This
    // initializer has to stand below the scenarios: static objects of one source file are set up
    // from top to bottom, and the list must be full when the loop reads it.
    if (!zerun_test::is_inner())
        return false;
    // The suite name must agree with the one in expect_inside(). The factory copies the function
    // pointer, since it is called later, when the loop variable is gone, and GoogleTest deletes
    // the object it returns.
    for (const auto& s : inside_scenarios())
        testing::RegisterTest("UpdaterInside", s.name, nullptr, nullptr, __FILE__, __LINE__,
                              [body = s.body]() -> testing::Test* { return new InsideTest(body); });
    return true;
}();

} // namespace

// The `update` command of the real program, as the operator sees it.
namespace {

// Does from outside what reset_fakes() does inside: the three fakes and the default apt-get
// answers of a successful run. A test changes single answers after this call and before it starts
// the program.
zerun_test::Sandbox& with_fakes(zerun_test::Sandbox& box)
{
    for (const char* name : {"systemd-run", "systemctl", "apt-get"})
        box.add_fake(name, FAKE_SCRIPT);
    box.write_state_file("ctl/apt.update.out", fixture("apt-get-update.txt"));
    box.write_state_file("ctl/apt.inspect.out", fixture("apt-get-simulate-upgrade.txt"));
    box.write_state_file("ctl/apt.upgrade.out", fixture("apt-get-upgrade.txt"));
    box.write_state_file("ctl/apt.autoremove.out", fixture("apt-get-autoremove.txt"));
    return box;
}

// Until the program logger is part of the build the main body warns about it first; that line
// belongs to process start, not to the update.
std::string without_missing_logger_warning(std::string err)
{
    const std::string warning = "Warning: Failed to initialize logger: The program logger is not part of this build\n";
    // Removed only at the very start of the text. Anywhere else the line stays in and makes the
    // comparison fail, like other unexpected output.
    if (err.rfind(warning, 0) == 0)
        err.erase(0, warning.size());
    return err;
}

} // namespace

TEST(UpdateCommand, ConsoleLinesOfASuccessfulRun)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    with_fakes(box);
    // The binds are made in the same shell call, ahead of the program, so a command that does not
    // go through PATH meets the refusing script.
    auto r = box.run(SAFETY_NET + zerun_test::zerun_binary() + " update");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, CONSOLE_SUCCESS);
    EXPECT_EQ(without_missing_logger_warning(r.err), "");
    // The sandbox returns the records as one text, so each expected call ends with a line feed
    // here, unlike the split lines of calls() above.
    EXPECT_EQ(box.calls("systemd-run"), call_line(unit_args("update", true), APT_ENV_SEEN) + "\n" +
                                            call_line(unit_args(UPGRADE_ARGS, true), APT_ENV_SEEN) + "\n" +
                                            call_line(unit_args("autoremove -y", true), APT_ENV_SEEN) + "\n");
    // The work directory is left empty.
    EXPECT_EQ(box.run("ls -A /srv/zerun/tmp").out, "");
}

TEST(UpdateCommand, RefusalShowsExactlyTwoLines)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    with_fakes(box);
    // Replaces the answer that with_fakes() has just written, so it has to come after that call.
    box.write_state_file("ctl/apt.inspect.out", fixture("apt-get-simulate-mysql.txt"));
    auto r = box.run(SAFETY_NET + zerun_test::zerun_binary() + " update");
    // A refused update is a failure for the caller too: status 1, with the progress lines ending
    // at the package list step.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Starting system update\nUpdating package list\n");
    // The first line comes from the update itself, the second is the process's final report with
    // "Error: " in front.
    EXPECT_EQ(without_missing_logger_warning(r.err), REFUSAL + "\nError: " + REFUSAL + "\n");
}
