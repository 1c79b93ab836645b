/*
 * Rebuilds the GeoIP rules on demand and judges whether the installed kernels can run them. The
 * readiness check scans for kernels without the module, asks for the running release, and lets
 * missing_kernel_severity sort the result with compare_releases; the severity then picks the log
 * level and the returned bool. Nothing is kept between calls, so each check works from a new scan.
 */
#include "system/firewall/configure.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/privilege.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "system/firewall/mod.hpp"
#include "tools/command/runner.hpp"

namespace zerun_server::system::firewall {


// The database must be refreshed before the chain is rebuilt, since the chain's geoip matches look
// countries up in that data. An error from the refresh leaves the chain as it was.
Task<void> refresh_geoip_runtime_rules()
{
    tools::privilege::ensure_root();
    // The refresh in database.cpp treats absent tools as a skip and not as an error, so without
    // this test the chain would be rebuilt with no refresh behind it.
    if (!geoip::geoip_tools_present())
        throw Error("GeoIP tooling is missing. Install configured GeoIP packages first");
    co_await geoip::refresh_geoip_database();
    co_await geoip::apply_geoip_chain();
    ZLOG_INFO(TARGET, "GeoIP runtime rules refreshed");
}

// Walks both texts run by run, a run being a stretch of only digits or only non-digits. "6.1.0-9"
// against "6.1.0-10" agrees up to the last run, where "9" is shorter than "10", giving -1.
int compare_releases(std::string_view a, std::string_view b)
{
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = is_digit(a[i]), db = is_digit(b[j]);
        std::size_t ie = i, je = j;
        while (ie < a.size() && is_digit(a[ie]) == da)
            ++ie;
        while (je < b.size() && is_digit(b[je]) == db)
            ++je;
        std::string_view ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
        int c = 0;
        if (da && db) {
            // Numbers are compared as text, so a long run cannot overflow: without leading zeros
            // the longer one is larger, and equal lengths compare byte-wise. One digit is kept, so
            // "000" becomes "0".
            while (ra.size() > 1 && ra[0] == '0')
                ra.remove_prefix(1);
            while (rb.size() > 1 && rb[0] == '0')
                rb.remove_prefix(1);
            if (ra.size() != rb.size())
                c = ra.size() < rb.size() ? -1 : 1;
            else
                c = ra.compare(rb);
        } else {
            c = ra.compare(rb);
        }
        if (c != 0)
            return c < 0 ? -1 : 1;
        i = ie;
        j = je;
    }
    // All shared runs were equal, so the text with something left counts as newer: "6.1" sorts
    // before "6.1.0".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

MissingKernelSeverity missing_kernel_severity(std::string_view running, const std::vector<std::string>& missing)
{
    if (missing.empty())
        return MissingKernelSeverity::None;
    // The exact match gets a full pass of its own. With "6.1.0-18" running and "6.1.0-20",
    // "6.1.0-18" missing, a single pass would stop at the newer one and hide that the running
    // kernel is affected.
    for (const auto& m : missing)
        if (m == running)
            return MissingKernelSeverity::RunningKernel;
    for (const auto& m : missing)
        if (compare_releases(m, running) >= 0)
            return MissingKernelSeverity::RebootRelevant;
    return MissingKernelSeverity::OlderOnly;
}

Task<bool> check_geoip_kernel_readiness()
{
    geoip::KernelModuleScan scan = co_await geoip::scan_kernel_modules();
    std::optional<std::string> running;
    try {
        running = co_await geoip::running_kernel_release();
    } catch (const Error& e) {
        ZLOG_WARN(TARGET, "Failed to query running kernel while emitting GeoIP alarm: {}", e);
        if (!scan.missing.empty()) {
            ZLOG_WARN(TARGET,
                      "GeoIP alarm: xt_geoip is missing for installed kernels [{}]. The running kernel could not be "
                      "determined, so reboot readiness cannot be verified until the check succeeds",
                      fmt::join(scan.missing, ", "));
            // With nothing missing, an unknown running release does no harm and the check goes on
            // to pass.
            co_return false;
        }
    }
    // Without a running release the list is empty here, so the cases that dereference it are
    // reached only when it holds a value.
    const auto severity = running ? missing_kernel_severity(*running, scan.missing) : MissingKernelSeverity::None;
    switch (severity) {
    case MissingKernelSeverity::RunningKernel:
        ZLOG_ERROR(TARGET,
                   "GeoIP alarm: xt_geoip is missing for the running kernel {}. Missing kernels: [{}]. GeoIP rules are "
                   "unavailable until DKMS rebuild succeeds",
                   *running, fmt::join(scan.missing, ", "));
        co_return false;
    case MissingKernelSeverity::RebootRelevant:
        ZLOG_WARN(TARGET,
                  "GeoIP alarm: xt_geoip is missing for reboot relevant non-running installed kernels [{}]. Running "
                  "kernel {} is ready. GeoIP rules may be unavailable after reboot into those kernels until DKMS "
                  "rebuild succeeds",
                  fmt::join(scan.missing, ", "), *running);
        co_return false;
    case MissingKernelSeverity::OlderOnly:
        ZLOG_INFO(TARGET,
                  "GeoIP kernel readiness is sufficient for the running kernel {}. xt_geoip is missing only for older "
                  "non-running kernels [{}]. Recovery boots into those kernels may temporarily lack GeoIP rules until "
                  "DKMS rebuild succeeds",
                  *running, fmt::join(scan.missing, ", "));
        co_return true;
    case MissingKernelSeverity::None:
        break;
    }
    ZLOG_INFO(TARGET, "GeoIP kernel readiness check passed for all installed kernels");
    co_return true;
}

} // namespace zerun_server::system::firewall
