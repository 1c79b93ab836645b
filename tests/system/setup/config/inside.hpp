#pragma once
// Setup-step tests that run the real validators (sshd, visudo, sudo, fail2ban-client, bash, dash)
// on files at the host's own paths: the test executable runs itself inside the sandbox, where
// /etc and /var are overlays and /run and /tmp are private, and only the named test runs there.
// The inner test first makes sure it is not in the host's namespaces, so nothing reaches the host.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/sandbox.hpp"
#include "system/firewall/inside.hpp"

namespace setup_test {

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

// Calls recorded by a recording fake inside the sandbox.
inline std::string calls(const std::string& name) { return slurp("/run/sandbox/calls/" + name); }

} // namespace setup_test

// An outer test that starts a fresh sandbox (prepared by `setup`, a statement using `box`) and
// runs the body there as root.
#define SETUP_SANDBOX_TEST(Suite, Name, setup) ZERUN_INSIDE_SANDBOX_TEST(Suite, Name, std::nullopt, setup)
