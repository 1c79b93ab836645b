// GeoIP: the pure parts (kernel lists, version order, severity, age texts, probes' texts).
#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "system/firewall/configure.hpp"
#include "system/firewall/geoip/mod.hpp"
#include "system/packages.hpp"

using namespace zerun_server::system::firewall;
namespace geoip = zerun_server::system::firewall::geoip;
using zerun_server::log::Level;

// The mixed output covers CRLF line ends, a duplicate, a removed package with config files left,
// and image names that are not plain kernels. The last line has no line feed and must still be
// read.
TEST(GeoipKernels, InstalledReleasesFromQueryOutput)
{
    const std::string output = "linux-image-6.1.0-18-amd64\tinstall ok installed\n"
                               "linux-image-amd64\tinstall ok installed\n"           // meta package
                               "linux-image-6.1.0-17-amd64\tdeinstall ok config-files\n"
                               "linux-image-6.1.0-20-amd64\tinstall ok installed\r\n"
                               "linux-image-6.1.0-18-amd64\tinstall ok installed\n"  // duplicate
                               "linux-image-6.1.0-21-amd64-dbg\tinstall ok installed\n"
                               "linux-image-6.1.0-20-amd64-unsigned\tinstall ok installed\n"
                               "no tab on this line\n"
                               "linux-image-10.0.0-1-amd64\tinstall ok installed";
    // The releases come back without duplicates and in plain text order: "10.0.0-1-amd64" stands
    // first because '1' sorts before '6', although it is the newest kernel. Callers that need age
    // must use compare_releases instead.
    EXPECT_EQ(geoip::installed_kernel_releases(output),
              (std::vector<std::string>{"10.0.0-1-amd64", "6.1.0-18-amd64", "6.1.0-20-amd64"}));
    EXPECT_TRUE(geoip::installed_kernel_releases("").empty());
}

TEST(GeoipKernels, NaturalReleaseOrder)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Digit runs compare as numbers, so 6.10 is above 6.9, while plain text order would put it
    // below. Leading zeros do not count (07 equals 7), and a text that is a prefix of the other is
    // the smaller one.
    const Case cases[] = {
        {"6.1.0-18-amd64", "6.1.0-20-amd64", -1}, {"6.10.0-1-amd64", "6.9.0-1-amd64", 1},
        {"6.1.07-amd64", "6.1.7-amd64", 0},       {"6.1", "6.1.0", -1},
        {"6.1.0-rc1", "6.1.0-rc2", -1},           {"abc", "abd", -1},
        {"6.1.0-18", "6.1.0-18-amd64", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_releases(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, otherwise the order would be unusable for
        // sorting.
        EXPECT_EQ(compare_releases(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

// The first argument is the release being judged against the list of missing ones. The list is
// reduced to its worst entry.
TEST(GeoipKernels, MissingKernelSeverity)
{
    using S = MissingKernelSeverity;
    EXPECT_EQ(missing_kernel_severity("6.1.0-18-amd64", {}), S::None);
    EXPECT_EQ(missing_kernel_severity("6.1.0-18-amd64", {"6.1.0-17-amd64"}), S::OlderOnly);
    EXPECT_EQ(missing_kernel_severity("6.1.0-17-amd64", {"6.1.0-18-amd64"}), S::RebootRelevant);
    // An exact match wins even though an older release stands before it in the list.
    EXPECT_EQ(missing_kernel_severity("6.1.0-18-amd64", {"6.1.0-17-amd64", "6.1.0-18-amd64"}), S::RunningKernel);
    // Equal in the natural order but not the same text counts as not older.
    EXPECT_EQ(missing_kernel_severity("6.1.0-18-amd64", {"6.1.0-018-amd64"}), S::RebootRelevant);
}

TEST(GeoipDatabase, AgeTextsAndFallbackLevels)
{
    using namespace std::chrono;
    EXPECT_EQ(geoip::format_age(seconds(59)), "59s");
    EXPECT_EQ(geoip::format_age(seconds(61)), "1m 1s");
    // At most two units are shown and the rest is cut off: 3661 seconds give "1h 1m" and lose the
    // last second.
    EXPECT_EQ(geoip::format_age(hours(1) + seconds(61)), "1h 1m");
    EXPECT_EQ(geoip::format_age(hours(25) + minutes(1)), "1d 1h");
    // Fractions of a second are dropped, not rounded, so one nanosecond short of a second is still
    // "0s".
    EXPECT_EQ(geoip::format_age(nanoseconds(999999999)), "0s");

    struct Case {
        nanoseconds age;
        Level level;
        const char* text;
    };
    // Exactly 86400 seconds is still info, and one nanosecond more is a warning, though both print
    // "1d 0h". The level therefore has to come from the full duration and not from the shown text.
    // The step to error lies above 72 hours and no later than 192 hours.
    const Case cases[] = {
        {hours(2), Level::info, "2h 0m"},
        {seconds(86400), Level::info, "1d 0h"},
        {seconds(86400) + nanoseconds(1), Level::warn, "1d 0h"},
        {hours(72), Level::warn, "3d 0h"},
        {hours(192), Level::error, "8d 0h"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps a record of an earlier age from satisfying the
        // check.
        zerun_test::LogCapture logs;
        geoip::warn_reusing_local_geoip_data("Failed x: cause", c.age);
        EXPECT_TRUE(logs->contains(c.level, geoip::TARGET,
                                   std::string("GeoIP upstream refresh failed. Last upstream error: Failed x: cause. "
                                               "Existing local GeoIP data age: ") +
                                       c.text + ". Reusing existing local GeoIP data"))
            << c.text;
    }
}

TEST(GeoipPackages, CandidatesStatusAndSignatureTexts)
{
    // The list keeps the given name first and adds the t64 name after it. A package without such a
    // variant yields just itself.
    EXPECT_EQ(geoip::geoip_package_candidates("libgeoip1"), (std::vector<std::string>{"libgeoip1", "libgeoip1t64"}));
    EXPECT_EQ(geoip::geoip_package_candidates("geoip-database"), (std::vector<std::string>{"geoip-database"}));

    using zerun_server::system::packages::is_installed_status;
    EXPECT_TRUE(is_installed_status("install ok installed"));
    // The status is split at any run of white space, so tabs, line feeds and padding make no
    // difference.
    EXPECT_TRUE(is_installed_status("  install\tok\ninstalled \n"));
    EXPECT_FALSE(is_installed_status("deinstall ok installed"));
    EXPECT_FALSE(is_installed_status("install ok"));
    // Exactly three words are needed: a fourth one fails, as do a missing one and a different
    // first word.
    EXPECT_FALSE(is_installed_status("install ok installed extra"));
    EXPECT_FALSE(is_installed_status(""));

    // The upper-case REJECTED shows that letter case is ignored when the message is searched.
    EXPECT_TRUE(geoip::is_module_signature_error("modprobe: ERROR: could not insert 'xt_geoip': Key was REJECTED by service"));
    EXPECT_TRUE(geoip::is_module_signature_error("Required key not available"));
    EXPECT_TRUE(geoip::is_module_signature_error("module verification failed: signature"));
    EXPECT_TRUE(geoip::is_module_signature_error("bad signature"));
    EXPECT_FALSE(geoip::is_module_signature_error("modprobe: FATAL: Module xt_geoip not found"));
}

TEST(GeoipRules, CountryTable)
{
    // An assertion, because front(), back() and index 6 below need a table that is long enough.
    ASSERT_EQ(geoip::GEOIP_BLOCKED_COUNTRIES.size(), 56u);
    EXPECT_EQ(geoip::GEOIP_BLOCKED_COUNTRIES.front().code, "AF");
    EXPECT_EQ(geoip::GEOIP_BLOCKED_COUNTRIES.back().code, "YE");
    EXPECT_EQ(geoip::GEOIP_BLOCKED_COUNTRIES[6].name, "Bosnia and Herzegovina");
    EXPECT_EQ(geoip::describe(geoip::GeoipRefreshOutcome::ReusedLocalData),
              "GeoIP database refresh finished using existing local data after the upstream refresh failed");
}
