#pragma once
// Firewall tests that run the real iptables tools are ZERUN_SANDBOX_TEST tests: their body runs
// in the inner half, inside the sandbox's private network and mount namespaces, and first makes
// sure it is not in the host's network namespace, so no rule ever reaches the host.

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.hpp"

namespace fw_test {

// Runs a shell script in the current (inner) environment.
inline zerun_test::SandboxRun sh(const std::string& script) { return zerun_test::run_host(script); }

} // namespace fw_test
