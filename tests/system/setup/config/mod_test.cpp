// The configuration section runner inside the sandbox: the step order, what flows between the
// steps, the skips, a failing step ending the section, and the lock-out case: sshd moved to a new
// port while a later step fails still leaves that port accepted by the running and saved
// firewall rules of both families.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/config/mod.hpp"

#include "inside.hpp"
#include "scripted_dialogs.hpp"
#include "ssh/test_keys.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config;
using zerun_server::runtime::block_on;
namespace fs = std::filesystem;

namespace {

// One non-root login account (alice), the packaged SSH key, a fake systemctl.
void prepare_host()
{
    setup_test::fake_systemctl();
    auto r = zerun_test::run_host("awk -F: '$3 < 1000 || $3 >= 65534' /etc/passwd > /tmp/passwd && cat /tmp/passwd > /etc/passwd"
                                  " && useradd -m -d /home/alice -s /bin/bash alice"
                                  " && mkdir -p /usr/share/zerun/assets/keys /etc/iptables");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    setup_test::spit(std::string(PACKAGED_SSH_KEY_PATH), zerun_test::PACKAGED_KEY + "\n");
}

struct Recorder {
    std::vector<std::string> calls;
    std::string fail_at;  // the step body that fails

    runtime::Task<void> step(std::string what)
    {
        calls.push_back(what);
        if (what.starts_with(fail_at) && !fail_at.empty())
            throw Error(what + " broke");
        co_return;
    }

    ConfigSteps steps()
    {
        ConfigSteps s;
        s.prepare_assets = [this] { return step("assets"); };
        s.configure_profiles = [this](SshAccess a) {
            return step("profiles " + a.admin + (a.root_key_login ? " root-key" : ""));
        };
        s.harden_bash_history = [this] { return step("history"); };
        s.configure_sudoers = [this](std::string admin) { return step("sudoers " + admin); };
        s.harden_sshd_config = [this](SshAccess a, std::uint16_t port, BeforeSshdSwitch) {
            return step("sshd " + a.admin + " " + std::to_string(port));
        };
        s.configure_fail2ban = [this](std::uint16_t port) { return step("fail2ban " + std::to_string(port)); };
        s.configure_firewall = [this](std::uint16_t port) { return step("firewall " + std::to_string(port)); };
        return s;
    }

    // The view as it is drawn: one letter per step status, plus "close" when the terminal goes.
    ProgressDisplay progress()
    {
        ProgressDisplay p;
        p.show = [this](const system::setup::ui::ProgressView& view) {
            std::string line = "show ";
            for (auto s : view.statuses)
                line += "PSRDF"[static_cast<int>(s)];
            calls.push_back(line);
        };
        p.run_step = [this](system::setup::ui::ProgressView& view, std::size_t index,
                            runtime::JoinHandle<void> handle) -> runtime::Task<void> {
            calls.push_back("step " + std::to_string(index));
            try {
                co_await handle.join();
            } catch (...) {
                view.statuses[index] = system::setup::ui::StepStatus::failed;
                throw;
            }
            view.statuses[index] = system::setup::ui::StepStatus::done;
        };
        p.close = [this] { calls.push_back("close"); };
        return p;
    }
};

std::string groups_of(const std::string& user) { return zerun_test::run_host("id -nG " + user).out; }

} // namespace

ZERUN_SANDBOX_TEST(ConfigSection, StepsInOrderWithSkipsAndTheSshAccessFlowing, .overlay_usr = true,
                   .prepare = prepare_host)
{
    // Not root and no sudo: the asset and sudo steps are skipped, alice is not put in the group.
    zerun_test::ScriptedDialogs ui;
    ui.confirmations = {true, false};  // the packaged key for alice; not the default port
    ui.inputs = {"2222"};               // the SSH port
    Recorder rec;
    ConfigSection section{rec.steps(), ui.dialogs(), rec.progress(), false, "/nonexistent/sudo"};
    block_on(run_config_section(section));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "show PPPPPPPP", "show DPPPPPPP",                 // asset step skipped
                             "show DRPPPPPP", "close", "show DDPPPPPP",        // inline: provisioning
                             // each body starts as its own task, then the view awaits it
                             "profiles alice", "step 2", "history", "step 3",
                             "show DDDDDPPP",                                  // sudo step skipped
                             "show DDDDDRPP", "close", "sshd alice 2222", "show DDDDDDPP",
                             "fail2ban 2222", "step 6", "firewall 2222", "step 7", "close"}));
    EXPECT_EQ(ui.asked.front(), "confirm|Install the packaged Zerun SSH key for alice?|yes");
    EXPECT_NE(setup_test::slurp("/home/alice/.ssh/authorized_keys").find(zerun_test::PACKAGED_KEY), std::string::npos);
    EXPECT_EQ(groups_of("alice").find("zerun"), std::string::npos);

    // As root with sudo present: every step runs; alice joins the zerun group, created for her.
    ASSERT_NE(zerun_test::run_host("getent group zerun").status, 0);
    zerun_test::ScriptedDialogs again;
    again.confirmations = {true, false};
    again.inputs = {"2200"};
    Recorder all;
    ConfigSection as_root{all.steps(), again.dialogs(), all.progress(), true, "/bin/sh"};
    block_on(run_config_section(as_root));
    std::vector<std::string> bodies;
    for (const auto& c : all.calls)
        if (!c.starts_with("show") && !c.starts_with("step") && c != "close")
            bodies.push_back(c);
    EXPECT_EQ(bodies, (std::vector<std::string>{"assets", "profiles alice", "history", "sudoers alice",
                                                "sshd alice 2200", "fail2ban 2200", "firewall 2200"}));
    EXPECT_NE(groups_of("alice").find("zerun"), std::string::npos);

    // A failing step ends the section with its own error; nothing after it runs, the view stays.
    for (const std::string& failing : {std::string("history"), std::string("firewall")}) {
        zerun_test::ScriptedDialogs d;
        d.confirmations = {true, false};
        d.inputs = {"2222"};
        Recorder broken;
        broken.fail_at = failing;
        ConfigSection s{broken.steps(), d.dialogs(), broken.progress(), true, "/bin/sh"};
        const std::string outcome = zerun_test::outcome_of([&] { block_on(run_config_section(s)); });
        if (failing == "history")
            EXPECT_EQ(outcome, "history broke");
        else
            EXPECT_EQ(outcome, "sshd now listens on port 2222 / firewall 2222 broke");
        EXPECT_EQ(broken.calls.back(), failing == "history" ? "step 3" : "step 7");
    }
}

ZERUN_SANDBOX_TEST(ConfigSection, RootFallbackDeclinedAndAcceptedWithoutAnAdminKey, .overlay_usr = true,
                   .prepare = prepare_host)
{
    // alice gets no key: refuses the packaged one, then gives up on pasting (Esc and no retry).
    const std::string root_keys = "/root/.ssh/authorized_keys";
    fs::create_directories("/root/.ssh");
    setup_test::spit(root_keys, zerun_test::ECDSA_KEY + "\n");
    for (bool accept : {false, true}) {
        zerun_test::ScriptedDialogs ui;
        ui.confirmations = {false, false, accept, true};  // ... and the default port 22
        ui.inputs = {"", ""};
        Recorder rec;
        ConfigSection section{rec.steps(), ui.dialogs(), rec.progress(), true, "/bin/sh"};
        const std::string outcome = zerun_test::outcome_of([&] { block_on(run_config_section(section)); });
        ASSERT_EQ(outcome, "ok") << testing::PrintToString(ui.asked);
        const std::string expected_profiles = accept ? "profiles root root-key" : "profiles alice";
        EXPECT_NE(std::find(rec.calls.begin(), rec.calls.end(), expected_profiles), rec.calls.end())
            << testing::PrintToString(rec.calls);
        const std::string keys = setup_test::slurp(root_keys);
        // The fall-back adds the packaged key beside root's own.
        EXPECT_NE(keys.find(zerun_test::ECDSA_KEY), std::string::npos);
        EXPECT_EQ(keys.find(zerun_test::PACKAGED_KEY) != std::string::npos, accept) << keys;
    }
}

ZERUN_SANDBOX_TEST(ConfigSection, FailureAfterThePortChangeLeavesTheNewPortAccepted, .overlay_usr = true,
                   .prepare = prepare_host)
{
    setup_test::spit("/etc/ssh/sshd_config",
                     setup_test::slurp(std::string(ZERUN_TEST_SOURCE_DIR) + "/fixtures/setup/sshd_config.debian12"));
    for (const auto& e : fs::directory_iterator("/etc/ssh/sshd_config.d"))
        fs::remove(e.path());
    zerun_test::ScriptedDialogs ui;
    ui.confirmations = {true, false};
    ui.inputs = {"2222"};
    Recorder rec;
    rec.fail_at = "fail2ban";
    ConfigSteps steps = rec.steps();
    steps.harden_sshd_config = default_config_steps({}).harden_sshd_config;  // the real one
    ConfigSection section{steps, ui.dialogs(), rec.progress(), true, "/bin/sh"};
    EXPECT_EQ(zerun_test::outcome_of([&] { block_on(run_config_section(section)); }),
              "sshd now listens on port 2222 / fail2ban 2222 broke");

    // The rules were saved (the save checks its boot-time restore service) before sshd restarted.
    EXPECT_EQ(setup_test::systemctl_calls(), "is-enabled netfilter-persistent\nrestart ssh\n");
    EXPECT_NE(setup_test::slurp("/etc/ssh/sshd_config").find("\nPort 2222\n"), std::string::npos);
    const std::string rule = "-A INPUT -p tcp -m tcp --dport 2222 -m comment --comment SSH -j ACCEPT";
    for (const std::string family : {"iptables", "ip6tables"}) {
        auto running = zerun_test::run_host(family + " -w -S INPUT");
        EXPECT_NE(running.out.find(rule), std::string::npos) << family << "\n" << running.out;
    }
    EXPECT_NE(setup_test::slurp("/etc/iptables/rules.v4").find(rule), std::string::npos);
    EXPECT_NE(setup_test::slurp("/etc/iptables/rules.v6").find(rule), std::string::npos);
}
