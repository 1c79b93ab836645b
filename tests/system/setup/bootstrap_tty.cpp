// Runs the bootstrap with its real progress view on the terminal, for the tests that drive it in
// a terminal of their own inside the sandbox; then starts the program after-bootstrap through the
// runner, as every later section would start its programs. The outcome goes to $TTY_DIR/result
// ("ok" or "error: " and the message with its causes joined by " / "), the process's own LANG
// (unset: "unset") to $TTY_DIR/own-lang.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "support/tty_result.hpp"
#include "system/setup/bootstrap.hpp"
#include "tools/command/runner.hpp"

using namespace zerun_server;

namespace {

runtime::Task<void> after_bootstrap()
{
    std::vector<std::string> args = {"started-later"};
    co_await tools::command::run_command("after-bootstrap", std::move(args), 10);
}

} // namespace

int main()
{
    std::string result = "ok";
    try {
        runtime::block_on(system::setup::run_bootstrap());
    } catch (const Error& e) {
        result = zerun_test::tty_error_result(e);
    }
    try {
        runtime::block_on(after_bootstrap());
    } catch (const Error& e) {
        result += " (after-bootstrap: " + e.message() + ")";
    }
    const char* lang = std::getenv("LANG");
    std::ofstream(zerun_test::tty_dir() + "/own-lang") << (lang ? lang : "unset");
    zerun_test::write_tty_result(result);
    return 0;
}
