#pragma once
// For the programs the terminal tests run (tests/**/*_tty.cpp): their session directory and the
// one result file a test reads back. Header-only, as those programs link no test support.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "error.hpp"
#include "log.hpp"

namespace zerun_test {

// $TTY_DIR, set by the session (the current directory without one).
inline std::string tty_dir() { return std::getenv("TTY_DIR") ? std::getenv("TTY_DIR") : "."; }

// Writes $TTY_DIR/result whole (renamed into place, so a test never sees half of it).
inline void write_tty_result(const std::string& text)
{
    std::ofstream f(tty_dir() + "/result.tmp", std::ios::trunc);
    f << text;
    f.close();
    std::rename((tty_dir() + "/result.tmp").c_str(), (tty_dir() + "/result").c_str());
}

// "error: MESSAGE / CAUSE / ..." for the result file.
inline std::string tty_error_result(const zerun_server::Error& e)
{
    std::string text = "error: " + e.message();
    for (const auto& c : e.causes())
        text += " / " + c;
    return text;
}

// Keeps the log records of info and above as "LEVEL message" lines, for $TTY_DIR/log.
class TtyLogSink final : public zerun_server::log::Sink {
public:
    bool enabled(zerun_server::log::Level level, std::string_view) const override
    {
        return level != zerun_server::log::Level::off && level <= zerun_server::log::Level::info;
    }
    void write(zerun_server::log::Level level, std::string_view, std::string_view message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ += std::string(zerun_server::log::level_name(level)) + " " + std::string(message) + "\n";
    }
    // Writes the lines kept so far to $TTY_DIR/log.
    void write_log_file() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ofstream f(tty_dir() + "/log", std::ios::trunc);
        f << lines_;
    }

private:
    mutable std::mutex mutex_;
    std::string lines_;
};

} // namespace zerun_test
