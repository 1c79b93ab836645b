// Runs the network section with the real dialogs on its terminal, for the tests that drive it in
// a terminal of its own inside the sandbox. The outcome goes to $TTY_DIR/result ("ok" or
// "error: " and the message with its causes joined by " / "), the log records to $TTY_DIR/log
// ("LEVEL message" per line).

#include <memory>
#include <string>

#include "error.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "support/tty_result.hpp"
#include "system/setup/network/config.hpp"

using namespace zerun_server;

int main()
{
    auto sink = std::make_shared<zerun_test::TtyLogSink>();
    log::set_sink(sink, log::Level::info);
    std::string result = "ok";
    try {
        runtime::block_on(system::setup::network::config::configure_network());
    } catch (const Error& e) {
        result = zerun_test::tty_error_result(e);
    }
    sink->write_log_file();
    zerun_test::write_tty_result(result);
    return 0;
}
