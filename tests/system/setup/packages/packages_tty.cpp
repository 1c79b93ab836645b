// Runs the packages section, or one of its parts, with the real dialogs and views on its terminal,
// for the tests that drive it in a terminal of its own inside the sandbox. The outcome goes to
// $TTY_DIR/result ("ok" or "error: " and the message with its causes joined by " / "), the log
// records of info and above to $TTY_DIR/log ("LEVEL message" per line).
//
//   packages_tty section
//   packages_tty apply NAME[:i]...   (the catalogue rows of those names, ":i" marking one installed;
//                                     every one selected)
//   packages_tty geoip

#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "support/tty_result.hpp"
#include "system/setup/packages/geoip.hpp"
#include "system/setup/packages/section.hpp"
#include "system/setup/packages/selection.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::packages;

namespace {

runtime::Task<void> apply(std::vector<std::string> args)
{
    std::vector<PackageItem> items;
    selection::Selection all;
    for (const std::string& arg : args) {
        const std::string name = arg.substr(0, arg.find(':'));
        for (const PackageSpec& spec : PACKAGE_CATALOG)
            if (spec.name == name) {
                all.insert(items.size());
                items.push_back(PackageItem{spec, arg.ends_with(":i")});
            }
    }
    co_await selection::apply_package_selection(std::move(items), std::move(all));
}

} // namespace

int main(int argc, char** argv)
{
    auto sink = std::make_shared<zerun_test::TtyLogSink>();
    log::set_sink(sink, log::Level::info);
    const std::string command = argc > 1 ? argv[1] : "";
    std::string result = "ok";
    try {
        if (command == "section")
            runtime::block_on(run_packages_section());
        else if (command == "apply")
            runtime::block_on(apply(std::vector<std::string>(argv + 2, argv + argc)));
        else if (command == "geoip")
            runtime::block_on(geoip::configure_geoip_support());
        else
            result = "error: unknown command " + command;
    } catch (const Error& e) {
        result = zerun_test::tty_error_result(e);
    }
    sink->write_log_file();
    zerun_test::write_tty_result(result);
    return 0;
}
