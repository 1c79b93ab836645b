// The service's start-up task reaches the firewall's GeoIP operations: run for real in the
// sandbox, with GeoIP enabled on a host whose GeoIP tooling is missing.
#include <gtest/gtest.h>

#include "support/sandbox.hpp"

// Checks that a failed GeoIP refresh at start-up is logged as an error without ending the service.
TEST(StartupGeoip, EnabledGeoipWithoutToolingRaisesTheAlarmAndTheServiceRuns)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box(true);
    // The loop waits at most about 10 seconds (100 times 0.1) for the alarm. The extra half second
    // gives the process time to exit if the failure were fatal; kill -0 sends no signal and only
    // tests that it still exists. The script's status is that of the final cat, so it is 0 only if
    // the log can be read.
    auto r = box.run("set -u\n"
                     "rm -f /usr/sbin/dkms /usr/bin/dkms /usr/libexec/xtables-addons/xt_geoip_dl\n"
                     "mkdir -p /etc/zerun && printf 'geoip_enabled: true\\n' > /etc/zerun/config.yml\n" +
                     zerun_test::zerun_binary() +
                     " service >/dev/null 2>&1 &\n"
                     "pid=$!\n"
                     "for i in $(seq 1 100); do\n"
                     "  grep -q 'GeoIP alarm' /var/log/zerun/zerun.log 2>/dev/null && break\n"
                     "  sleep 0.1\n"
                     "done\n"
                     "sleep 0.5\n"
                     "kill -0 $pid && echo running\n"
                     "kill $pid\n"
                     "cat /var/log/zerun/zerun.log\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("running\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[ERROR] GeoIP alarm: Failed to refresh runtime rules on service startup: GeoIP tooling is "
                         "missing. Install configured GeoIP packages first\n"),
              std::string::npos)
        << r.out;
}
