#pragma once
// Small helpers many tests share: the error a call throws, whole-file reads and writes, the path
// of the running test program, and UTC instants.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"

namespace zerun_test {

// The Error the call throws, or nothing when it throws none.
template <class F>
std::optional<zerun_server::Error> maybe_error_of(F&& f)
{
    try {
        f();
    } catch (const zerun_server::Error& e) {
        return e;
    }
    return std::nullopt;
}

// The Error the call throws; a test failure (and an Error "no error thrown") when it throws none.
template <class F>
zerun_server::Error error_of(F&& f)
{
    if (auto e = maybe_error_of(f))
        return *e;
    ADD_FAILURE() << "no error thrown";
    return zerun_server::Error("no error thrown");
}

// The whole file, byte for byte; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes the file whole (creating its parent directories); throws std::runtime_error when it
// cannot. It gets the mode when one is given; without, a new file gets 0644 and an existing one
// keeps its own.
void write_file(const std::string& path, const std::string& content, std::optional<mode_t> mode = std::nullopt);

// The running test executable.
std::string self_path();

// A UTC date and time.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s = 0);
// The same as seconds since the epoch.
std::int64_t utc_seconds(int y, int mo, int d, int h, int mi, int s = 0);

} // namespace zerun_test
