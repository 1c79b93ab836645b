// The pure parts of the packages section, the selection and the GeoIP step: which rows are kept and
// logged, what the checklist gets, the selection with the missing mandatory packages, the failure
// texts and panels, the Secure Boot variable, and the GeoIP step's details and outcome lines.
#include <gtest/gtest.h>

#include "error.hpp"
#include "support/capture.hpp"
#include "system/setup/packages/apt.hpp"
#include "system/setup/packages/geoip.hpp"
#include "system/setup/packages/section.hpp"
#include "system/setup/packages/selection.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::packages;
using zerun_server::log::Level;
using Selection = selection::Selection;

namespace {

// Callers pass string literals, so the name outlives the row even if the spec keeps only a view of
// it.
PackageItem item(std::string_view name, bool mandatory, bool default_selected, bool installed)
{
    PackageSpec spec{name, std::nullopt, "Some tool", {}, mandatory, default_selected};
    return PackageItem{spec, installed};
}

// Reduces rows to their names, so one comparison checks both which rows are there and their order.
// emplace_back builds each std::string explicitly, which a string_view needs.
std::vector<std::string> names(const std::vector<PackageItem>& items)
{
    std::vector<std::string> out;
    for (const auto& i : items)
        out.emplace_back(i.spec.name);
    return out;
}

} // namespace

// The number of rows dropped is taken from the log, so a row that disappears without a message, or
// a message without a dropped row, fails the size check.
TEST(PackagesSection, DroppedRowsAreLoggedOnce)
{
    struct Case {
        std::optional<std::uint8_t> version;
        std::vector<std::string> logged;
    };
    // chrony is offered from 13 on and ntp up to 12 as far as this table goes, but 11 gets
    // neither. An unknown version drops nothing and logs nothing, so a failed detection still
    // leaves the whole catalogue on offer.
    const std::vector<Case> cases = {
        {12, {"Skipping package chrony for Debian 12"}},
        {13, {"Skipping package ntp for Debian 13"}},
        {11, {"Skipping package chrony for Debian 11", "Skipping package ntp for Debian 11"}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // A fresh capture for each version, in place before the call, so messages of an earlier
        // case cannot be counted again.
        zerun_test::LogCapture log;
        const std::vector<PackageSpec> kept = offered_packages(c.version);
        std::vector<std::string> logged;
        for (const auto& r : log->records()) {
            // Every captured record is checked, so an additional line at another level or under
            // another target fails the test too.
            EXPECT_EQ(r.level, Level::info);
            EXPECT_EQ(r.target, "zerun_server::system::setup::packages::install");
            logged.push_back(r.message);
        }
        // Comparing whole vectors catches a message logged twice and, for Debian 11, the wrong
        // order of chrony and ntp.
        EXPECT_EQ(logged, c.logged);
        // For Debian 11 two messages are logged, so two rows fewer than the catalogue must be
        // kept.
        EXPECT_EQ(kept.size() + c.logged.size(), PACKAGE_CATALOG.size());
        // Catalogue order is kept.
        for (std::size_t i = 1; i < kept.size(); ++i)
            EXPECT_LT(std::find_if(PACKAGE_CATALOG.begin(), PACKAGE_CATALOG.end(),
                                   [&](const PackageSpec& s) { return s.name == kept[i - 1].name; }),
                      std::find_if(PACKAGE_CATALOG.begin(), PACKAGE_CATALOG.end(),
                                   [&](const PackageSpec& s) { return s.name == kept[i].name; }));
    }
}

TEST(PackagesSection, ChecklistInputAndSelection)
{
    // mandatory, default, installed
    const std::vector<PackageItem> items = {
        item("sudo", true, true, false),            // locked and selected
        item("openssh-server", true, true, true),   // installed: free, not preselected
        item("htop", false, true, false),           // preselected
        item("qemu-guest-agent", false, false, false),
        item("tree", false, true, true),            // installed: not preselected
        PackageItem{PACKAGE_CATALOG[16], false},    // shown under its display name
    };
    const ChecklistInput in = checklist_input(items);
    EXPECT_EQ(in.labels[0], "sudo - Some tool");
    // This row is taken from the catalogue by position. A package added or removed before index 16
    // makes this line, and the other expectations for row 5, look at a different package.
    EXPECT_EQ(in.labels[5], "mysql-client-core - MySQL client tools");
    // A row is preselected when it is a default and not yet installed: openssh-server and tree are
    // defaults but installed, so both start unchecked.
    EXPECT_EQ(in.defaults, (std::vector<bool>{true, false, true, false, false, true}));
    EXPECT_EQ(in.installed, (std::vector<bool>{false, true, false, false, true, false}));
    EXPECT_EQ(in.mandatory, (std::vector<bool>{true, true, false, false, false, false}));
    // Locked means mandatory and still missing. openssh-server is mandatory too, but being
    // installed it stays free, so that the user may choose to reinstall it or leave it.
    EXPECT_EQ(in.locked, (std::vector<bool>{true, false, false, false, false, false}));

    struct Case {
        std::vector<std::size_t> checked;
        Selection selection;
    };
    // Missing mandatory rows are merged in at their place and without duplicates: {2, 4} gains 0
    // at the front, while {0, 1, 5} already holds 0 and stays as it is.
    const std::vector<Case> cases = {
        {{}, {0}},                 // Esc: the missing mandatory one alone
        {{2, 4}, {0, 2, 4}},       // an installed row chosen on purpose stays
        {{0, 1, 5}, {0, 1, 5}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selection_with_mandatory(c.checked, items), c.selection);
    // With every mandatory one installed, Esc selects nothing.
    EXPECT_EQ(selection_with_mandatory({}, {items[1], items[2]}), Selection{});

    // The result follows the order of the items, not that of the indices: 4, 0, 2 gives sudo,
    // htop, tree. Index 99 lies past the last row and is ignored, not an error.
    EXPECT_EQ(names(selection::filter_selected_items(items, {4, 0, 2, 99})),
              (std::vector<std::string>{"sudo", "htop", "tree"}));
    EXPECT_TRUE(selection::filter_selected_items(items, {}).empty());

    // The view has one title, one detail and one status for each chosen row, so the position of a
    // package is the same in all three lists. The title is the display name where the catalogue
    // has one.
    const auto view = selection::selection_view(selection::filter_selected_items(items, {0, 5}));
    EXPECT_EQ(view.title, "Installing packages");
    EXPECT_EQ(view.titles, (std::vector<std::string>{"sudo", "mysql-client-core"}));
    EXPECT_EQ(view.details, (std::vector<std::string>{"Some tool", "MySQL client tools"}));
    EXPECT_EQ(view.statuses.size(), 2u);
}

TEST(PackagesSelection, FailureTextsAndPanel)
{
    // The flag tells an installation that reported an error (false) from a task that ended
    // abnormally while being awaited (true); only the wording before the package name and cause
    // differs.
    EXPECT_EQ(selection::install_failure_text(false, "mysql-client-core", "Retry: E: broken"),
              "Failed to install package mysql-client-core: Retry: E: broken");
    EXPECT_EQ(selection::install_failure_text(true, "htop", "Task ended abnormally: boom"),
              "Failed to await package installation for htop: Task ended abnormally: boom");

    struct Case {
        std::vector<std::string> failures;
        std::vector<std::string> lines;
    };
    // Each failure is trimmed at both ends, and one that is blank after that gets no line.
    // Trimming covers Unicode spaces as well: the last case has a no-break space before the b and
    // an em space after it. Its literal is split because b is a hex digit and would otherwise be
    // read as part of the escape.
    const std::vector<Case> cases = {
        {{"Failed to install package jq: Retry: x\n", "  Failed to deploy speedtest.sh script: y \r\n"},
         {"Encountered the following errors:", " - Failed to install package jq: Retry: x",
          " - Failed to deploy speedtest.sh script: y", "Press Enter to continue."}},
        {{" \n", "a"}, {"Encountered the following errors:", " - a", "Press Enter to continue."}},
        {{"\xc2\xa0" "b\xe2\x80\x83"}, {"Encountered the following errors:", " - b", "Press Enter to continue."}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selection::install_error_lines(c.failures), c.lines);
}

TEST(PackagesSelection, ReinstallIsOneInstallInPlace)
{
    // A single install command with --reinstall never removes the package in between, which
    // matters for a package such as openssh-server on a remote host. The two Dpkg options keep
    // dpkg from stopping at a question about changed configuration files.
    EXPECT_EQ(apt::reinstall_args("openssh-server"),
              (std::vector<std::string>{"install", "--reinstall", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                                        "Dpkg::Options::=--force-confold", "openssh-server"}));
}

TEST(GeoipStep, SecureBootVariable)
{
    using geoip::SecureBoot;
    struct Case {
        std::string bytes;
        SecureBoot state;
    };
    // The explicit lengths are needed because the data holds zero bytes: without them a literal
    // would end at the first one. The state is in the fifth byte, 1 for on and 0 for off; any
    // other value, or fewer than five bytes, is invalid, and bytes after the fifth are ignored.
    // The 01 01 01 01 ff row shows that the leading four do not count.
    const std::vector<Case> cases = {
        {std::string("\x06\x00\x00\x00\x01", 5), SecureBoot::on},
        {std::string("\x06\x00\x00\x00\x00", 5), SecureBoot::off},
        {std::string("\x06\x00\x00\x00\x01\x00", 6), SecureBoot::on},
        {std::string("\x06\x00\x00\x00", 4), SecureBoot::invalid},
        {std::string("\x06\x00\x00\x00\x02", 5), SecureBoot::invalid},
        {std::string("\x01\x01\x01\x01\xff", 5), SecureBoot::invalid},
        {"", SecureBoot::invalid},
    };
    // The size is printed on failure because the bytes themselves are mostly unprintable.
    for (const Case& c : cases)
        EXPECT_EQ(geoip::secure_boot_state(c.bytes), c.state) << c.bytes.size();
}

TEST(GeoipStep, DetailsAndOutcomes)
{
    using Outcome = system::firewall::geoip::database::GeoipRefreshOutcome;
    struct Case {
        std::optional<Outcome> refresh;
        std::string_view text;
    };
    // An empty optional stands for a run without a refresh outcome and has its own success text,
    // so callers must not treat it as a failure.
    for (const Case& c : {Case{std::nullopt, "GeoIP support packages installed and initialized."},
                          Case{Outcome::SkippedMissingPackages,
                               "GeoIP database refresh skipped because required packages are missing."},
                          Case{Outcome::Refreshed, "GeoIP database refreshed from upstream."},
                          Case{Outcome::ReusedLocalData, "GeoIP database refresh reused existing local data after "
                                                         "the upstream refresh failed."}})
        EXPECT_EQ(geoip::outcome_text(c.refresh), c.text);

    struct Step {
        bool installed;
        std::string detail0, detail1;
    };
    for (const Step& s : {Step{true, "Installed missing dependencies", "Initializing GeoIP database and kernel module"},
                          Step{false, "Dependencies already installed", "Refreshing GeoIP database"}}) {
        // A new view for each case, since describe_package_step overwrites the details in place.
        // Both details change, the titles do not.
        auto view = geoip::geoip_view();
        EXPECT_EQ(view.details[1], "Refresh xtables GeoIP database");
        geoip::describe_package_step(view, s.installed);
        EXPECT_EQ(view.details, (std::vector<std::string>{s.detail0, s.detail1}));
        EXPECT_EQ(view.titles, (std::vector<std::string>{"Install GeoIP packages", "Prepare GeoIP database"}));
    }

    // Only the first cause is shown, however deep the chain.
    const Error deep = Error("dpkg: error").context("apt-get failed").context("Failed to install GeoIP packages via apt-get");
    // The context added last comes first. The chain is three deep, so "dpkg: error" is left out.
    EXPECT_EQ(geoip::error_detail_lines(deep),
              (std::vector<std::string>{"Error: Failed to install GeoIP packages via apt-get",
                                        "Caused by: apt-get failed", "Press Enter to continue."}));
    // Without a cause there is no "Caused by" line at all, not an empty one.
    EXPECT_EQ(geoip::error_detail_lines(Error("plain")),
              (std::vector<std::string>{"Error: plain", "Press Enter to continue."}));
}
