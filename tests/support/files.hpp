#pragma once
// Small helpers the tests share: whole files in and out, the error an operation throws, and the
// path of the running test binary (for tests that run their own inside cases in the sandbox).

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"

namespace zerun_test {

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The Error f throws; a test failure (and an empty Error) when it throws none.
inline zerun_server::Error error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const zerun_server::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return zerun_server::Error("<none>");
}

inline std::string self_binary()
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

} // namespace zerun_test
