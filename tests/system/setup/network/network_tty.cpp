// Runs the network section with the real dialogs on its terminal, for the tests that drive it in
// a terminal of its own inside the sandbox. The outcome goes to $TTY_DIR/result ("ok" or
// "error: " and the message with its causes joined by " / "), the log records to $TTY_DIR/log
// ("LEVEL message" per line).

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "error.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "system/setup/network/config.hpp"

using namespace zerun_server;

namespace {

// Keeps "LEVEL message" lines of info and above.
class LineSink final : public log::Sink {
public:
    bool enabled(log::Level level, std::string_view) const override
    {
        return level != log::Level::off && level <= log::Level::info;
    }
    void write(log::Level level, std::string_view, std::string_view message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ += std::string(log::level_name(level)) + " " + std::string(message) + "\n";
    }
    std::string lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::string lines_;
};

} // namespace

int main()
{
    const std::string dir = std::getenv("TTY_DIR") ? std::getenv("TTY_DIR") : ".";
    auto sink = std::make_shared<LineSink>();
    log::set_sink(sink, log::Level::info);
    std::string result = "ok";
    try {
        runtime::block_on(system::setup::network::config::configure_network());
    } catch (const Error& e) {
        result = "error: " + e.message();
        for (const std::string& c : e.causes())
            result += " / " + c;
    }
    std::ofstream logf(dir + "/log");
    logf << sink->lines();
    logf.close();
    std::ofstream out(dir + "/result.tmp");
    out << result;
    out.close();
    std::rename((dir + "/result.tmp").c_str(), (dir + "/result").c_str());
    return 0;
}
