// The network section for real inside the sandbox: a veth pair in the sandbox's network
// namespace with an IPv4 address, a default route and a global IPv6 address but no IPv6 route,
// the real `ip`, and /etc/network in the /etc overlay. Driven once through the full-screen
// dialogs in a terminal of its own, and with scripted answers for the file cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "support/helpers.hpp"
#include "support/overlay_changes.hpp"
#include "support/sandbox.hpp"
#include "support/tty_session.hpp"
#include "system/setup/config/scripted_dialogs.hpp"
#include "system/setup/network/config.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::network::config;
using zerun_server::log::Level;
using zerun_test::read_file;
using zerun_test::TtySession;
using zerun_test::write_file;
using Changes = std::set<std::string>;

namespace {

// The host the section looks at; eth9 is the uplink.
const std::string NETWORK_SETUP = "ip link add eth9 type veth peer name eth9p\n"
                                  "ip link set eth9 up && ip link set eth9p up\n"
                                  "ip addr add 192.0.2.10/24 dev eth9\n"
                                  "ip route add default via 192.0.2.1\n"
                                  "ip -6 addr add 2001:db8::10/64 dev eth9 nodad\n"
                                  "mkdir -p /etc/network/interfaces.d\n";

const std::string LEGACY_INTERFACES = "auto lo eth9\niface lo inet loopback\n\n"
                                      "iface eth9 inet static\n\taddress 198.51.100.7/24\n\n# old gateway\n"
                                      "\tgateway 198.51.100.1\n";

std::string program() { return std::string(ZERUN_TTY_PROGRAM_DIR) + "/network_tty"; }

// Runs the section in a terminal inside a fresh sandbox: the host set up, the interfaces file
// written (none when empty), then the program; afterwards the upper-directory entries that
// changed after the fixtures were written go to $TTY_DIR/changed.
struct TtyRun {
    zerun_test::Sandbox box;
    std::unique_ptr<TtySession> session;

    explicit TtyRun(const std::string& interfaces)
    {
        TtySession::Options o;
        o.sandbox = &box;
        o.columns = 100;
        o.rows = 30;
        std::string fixture = interfaces.empty()
                                  ? std::string()
                                  : "printf '%s' '" + interfaces + "' > /etc/network/interfaces\n";
        session = std::make_unique<TtySession>(
            "set -e\n" + NETWORK_SETUP + fixture + "sleep 0.05; touch \"$TTY_DIR/mark\"; sleep 0.05\n'" + program() +
                "'\ncd /run/sandbox/upper && find . -newer \"$TTY_DIR/mark\" ! -type d | sort > \"$TTY_DIR/changed\"\n",
            o);
    }
    void answer(const std::string& ready, const std::vector<std::string>& keys) const
    {
        ASSERT_TRUE(session->wait_for(ready)) << session->screen();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        session->keys(keys);
    }
    std::string etc(const std::string& path) const { return read_file(box.state_dir() + "/upper/etc/" + path); }
};

} // namespace

TEST(NetworkTty, DhcpWithSlaacAndHotplug)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    TtyRun run(LEGACY_INTERFACES);
    run.answer("Select IPv4 configuration mode", {"Enter"});
    run.answer("Select IPv6 configuration mode", {"Enter"});
    run.answer("allow-hotplug", {"Enter"});
    ASSERT_EQ(run.session->wait_exit(), 0);
    EXPECT_EQ(run.session->file("result"), "ok") << run.session->file("log");
    // The lines printed before the dialogs, on the normal screen.
    const std::string screen = run.session->screen();
    EXPECT_NE(screen.find("Configuring interface eth9\nCurrent IPv4 address: 192.0.2.10/24\n"
                          "Current IPv4 gateway: 192.0.2.1\nCurrent IPv6 address: 2001:db8::10/64\n"
                          "Current IPv6 gateway: unknown"),
              std::string::npos)
        << screen;
    EXPECT_EQ(run.etc("network/interfaces.d/eth9"), "allow-hotplug eth9\niface eth9 inet dhcp\niface eth9 inet6 auto\n");
    // The old stanza goes whole (its comment and gateway line too), the drop-ins get read.
    EXPECT_EQ(run.etc("network/interfaces"),
              "auto lo\niface lo inet loopback\n\nsource /etc/network/interfaces.d/*\n");
    EXPECT_EQ(run.session->file("changed"), "./etc/network/interfaces\n./etc/network/interfaces.d/eth9\n");
    const std::string log = run.session->file("log");
    EXPECT_NE(log.find("WARN IPv6 route lookup failed, the IPv6 gateway is unknown: "), std::string::npos) << log;
    EXPECT_NE(log.find("INFO Removed legacy configuration for eth9 from /etc/network/interfaces"), std::string::npos);
}

TEST(NetworkTty, StaticFormsWithoutHotplug)
{
    ZERUN_REQUIRE_TTY_SESSION();
    ZERUN_REQUIRE_SANDBOX();
    TtyRun run("auto lo\niface lo inet loopback\nsource-directory /etc/network/interfaces.d\n");
    run.answer("Select IPv4 configuration mode", {"Down", "Enter"});
    // The form starts with what was found and the default DNS servers.
    run.answer("IPv4 DNS servers comma-separated: 9.9.9.9,149.112.112.112", {});
    EXPECT_NE(run.session->screen().find("IPv4 address: 192.0.2.10/24"), std::string::npos);
    EXPECT_NE(run.session->screen().find("IPv4 gateway: 192.0.2.1"), std::string::npos);
    run.session->keys({"Enter"});
    run.answer("Select IPv6 configuration mode", {"Down", "Down", "Enter"});
    run.answer("IPv6 DNS servers comma-separated: 2620:fe::fe,2620:fe::9", {"Down"});
    run.session->type("2001:db8::1");
    run.answer("IPv6 gateway: 2001:db8::1", {"Enter"});
    run.answer("allow-hotplug", {"Down", "Enter"});
    ASSERT_EQ(run.session->wait_exit(), 0);
    EXPECT_EQ(run.session->file("result"), "ok") << run.session->file("log");
    EXPECT_EQ(run.etc("network/interfaces.d/eth9"),
              "auto eth9\niface eth9 inet static\n\taddress 192.0.2.10/24\n\tgateway 192.0.2.1\n"
              "\tdns-nameservers 9.9.9.9 149.112.112.112\niface eth9 inet6 static\n\taddress 2001:db8::10/64\n"
              "\tgateway 2001:db8::1\n\tdns-nameservers 2620:fe::fe 2620:fe::9\n");
    // Nothing to take out and the drop-ins are read already: the file stays as it was.
    EXPECT_EQ(run.session->file("changed"), "./etc/network/interfaces.d/eth9\n");
}

namespace {

void prepare_network()
{
    auto r = zerun_test::run_host(NETWORK_SETUP);
    ASSERT_EQ(r.status, 0) << r.err;
}

struct Answers {
    std::vector<std::optional<std::size_t>> selections;
    std::vector<zerun_server::system::setup::ui::NetworkSettings> forms;
    bool hotplug = true;
};

NetworkDialogs scripted(std::shared_ptr<Answers> a)
{
    NetworkDialogs d;
    auto sel = std::make_shared<std::size_t>(0);
    auto form = std::make_shared<std::size_t>(0);
    d.select_dialog = [a, sel](const std::string&, const std::vector<std::string>&) { return a->selections.at((*sel)++); };
    d.network_settings_dialog = [a, form](const std::string&, const std::optional<std::string>&,
                                          const std::optional<std::string>&, const std::optional<std::string>&) {
        return a->forms.at((*form)++);
    };
    d.confirm_dialog = [a](const std::string&, bool) { return a->hotplug; };
    return d;
}

std::string run_section(const Answers& answers)
{
    try {
        runtime::block_on(configure_network(scripted(std::make_shared<Answers>(answers))));
    } catch (const Error& e) {
        return zerun_test::error_chain_text(e);
    }
    return "ok";
}

} // namespace

ZERUN_SANDBOX_TEST(NetworkSandbox, FilesAndFailures, .prepare = prepare_network)
{
    const Answers dhcp{{0, 0}, {}, true};
    {
        // No /etc/network/interfaces: the drop-in is written, and a warning says nothing reads it.
        std::filesystem::remove("/etc/network/interfaces");
        // Another drop-in configuring the interface is named.
        write_file("/etc/network/interfaces.d/50-cloud-init", "auto eth9\niface eth9 inet dhcp\n");
        write_file("/etc/network/interfaces.d/lo", "auto lo\n");
        auto before = zerun_test::overlay_snapshot();
        zerun_test::LogCapture log;
        EXPECT_EQ(run_section(dhcp), "ok");
        EXPECT_TRUE(log->contains(Level::warn, LOG_TARGET,
                                  "/etc/network/interfaces does not exist, so ifupdown does not read "
                                  "/etc/network/interfaces.d/eth9"));
        EXPECT_TRUE(log->contains(Level::warn, LOG_TARGET,
                                  "Other files in /etc/network/interfaces.d also configure eth9: 50-cloud-init"));
        EXPECT_EQ(zerun_test::overlay_changes(before, zerun_test::overlay_snapshot()),
                  Changes{"/etc/network/interfaces.d/eth9"});
        std::filesystem::remove("/etc/network/interfaces.d/50-cloud-init");
    }
    {
        // CRLF lines only: rewritten without them (the drop-ins are read already); the drop-in
        // keeps its mode.
        write_file("/etc/network/interfaces", "auto lo\r\nsource /etc/network/interfaces.d/*\r\n", 0640);
        std::filesystem::permissions("/etc/network/interfaces.d/eth9", std::filesystem::perms(0600));
        EXPECT_EQ(run_section(dhcp), "ok");
        EXPECT_EQ(read_file("/etc/network/interfaces"), "auto lo\nsource /etc/network/interfaces.d/*\n");
        EXPECT_EQ(std::filesystem::status("/etc/network/interfaces").permissions(), std::filesystem::perms(0640));
        EXPECT_EQ(std::filesystem::status("/etc/network/interfaces.d/eth9").permissions(), std::filesystem::perms(0600));
    }
    {
        // A mistyped static form ends the section before anything is written.
        const std::string kept = read_file("/etc/network/interfaces.d/eth9");
        Answers bad{{1}, {{"192.0.2.10/33", "192.0.2.1", ""}}, true};
        EXPECT_EQ(run_section(bad), "IPv4 address prefix must be between 0 and 32");
        EXPECT_EQ(read_file("/etc/network/interfaces.d/eth9"), kept);
    }
    {
        // IPv6 switched off: its look-ups are unknown with a warning, the section goes on.
        auto r = zerun_test::run_host("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ASSERT_EQ(r.status, 0) << r.err;
        zerun_test::LogCapture log;
        EXPECT_EQ(run_section(dhcp), "ok");
        EXPECT_TRUE(log->contains_text("IPv6 route lookup failed, the IPv6 gateway is unknown: "));
        zerun_test::run_host("sysctl -qw net.ipv6.conf.all.disable_ipv6=0");
    }
    {
        // Without an IPv4 route the lookup itself fails: the runner's error, nothing written.
        auto r = zerun_test::run_host("ip route del default");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = run_section(dhcp);
        EXPECT_NE(text.find("ip"), std::string::npos) << text;
        EXPECT_EQ(text.find("Failed to determine default network interface"), std::string::npos) << text;
    }
}
