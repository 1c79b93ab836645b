#pragma once
// Setup-step tests that run the real validators (sshd, visudo, sudo, fail2ban-client, bash, dash)
// on files at the host's own paths are ZERUN_SANDBOX_TEST tests: their body runs inside the
// sandbox, where /etc and /var are overlays and /run and /tmp are private.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace setup_test {

using zerun_test::slurp;
using zerun_test::spit;

// A systemctl first on PATH inside the sandbox that records each call's arguments (one line per
// call) and succeeds; every restart the steps ask for lands there.
inline void fake_systemctl()
{
    spit("/run/sandbox/bin/systemctl", "#!/bin/sh\necho \"$*\" >> /run/sandbox/calls/systemctl\n");
    ASSERT_EQ(::chmod("/run/sandbox/bin/systemctl", 0755), 0);
}

// The calls recorded by fake_systemctl.
inline std::string systemctl_calls() { return slurp("/run/sandbox/calls/systemctl"); }

} // namespace setup_test
