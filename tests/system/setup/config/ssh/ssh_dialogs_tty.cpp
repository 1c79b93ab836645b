// Runs the administrator, port and key dialogs of the configuration section on the real terminal
// dialogs, for the tests that drive them in a terminal of their own. The answer goes to
// $TTY_DIR/result as "ok: ANSWER" or "error: MESSAGE / CAUSE...".
//
//   ssh_dialogs_tty choose NAME...          the chosen administrator, or "none"
//   ssh_dialogs_tty port                    the SSH port
//   ssh_dialogs_tty provision PACKAGED yes|no
//       provisions a key for "alice" whose home is $TTY_DIR/home (created), with the packaged
//       key (@none for none) offered with the given default; "installed" or "no_key". Downloads
//       are the real ones, so only addresses refused before any connection may be given.

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "support/tty_result.hpp"
#include "system/setup/config/ssh/hardening.hpp"
#include "system/setup/config/ssh/provisioning.hpp"
#include "system/setup/config/ssh/user_discovery.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::ssh;

namespace {

std::string run(const std::vector<std::string>& a)
{
    const std::string& cmd = a.at(0);
    if (cmd == "choose") {
        std::optional<std::string> admin = user_discovery::choose_admin(std::vector<std::string>(a.begin() + 1, a.end()));
        return admin.value_or("none");
    }
    if (cmd == "port")
        return std::to_string(hardening::prompt_ssh_port());
    if (cmd == "provision") {
        const std::string home = zerun_test::tty_dir() + "/home";
        ::mkdir(home.c_str(), 0755);
        tools::accounts::Account account{"alice", ::geteuid(), ::getegid(), home};
        std::optional<std::string> packaged;
        if (a.at(1) != "@none")
            packaged = a.at(1);
        provisioning::KeyOutcome outcome =
            runtime::block_on(provisioning::provision_ssh_key("alice", account, packaged, false, a.at(2) == "yes"));
        return outcome == provisioning::KeyOutcome::installed ? "installed" : "no_key";
    }
    throw Error("unknown command " + cmd);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        zerun_test::write_tty_result("ok: " + run(std::vector<std::string>(argv + 1, argv + argc)));
    } catch (const Error& e) {
        zerun_test::write_tty_result(zerun_test::tty_error_result(e));
    }
    return 0;
}
