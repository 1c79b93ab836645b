#pragma once
// For the programs the terminal tests run (tests/**/*_tty.cpp): their session directory and the
// one result file a test reads back. Header-only, as those programs link no test support.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "error.hpp"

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

} // namespace zerun_test
