// The catalogue, the os-release readers, dpkg's status words, apt's candidate line and the
// speed-test list line.
#include <gtest/gtest.h>

#include <set>

#include "system/setup/packages/apt.hpp"
#include "system/setup/packages/catalog.hpp"
#include "system/setup/packages/speedtest.hpp"

using namespace zerun_server::system::setup::packages;

TEST(PackageCatalog, RowsAndVersionFilter)
{
    // A set drops duplicates, so it is as large as the catalogue only if no name occurs twice.
    std::set<std::string_view> names;
    for (const PackageSpec& s : PACKAGE_CATALOG)
        names.insert(s.name);
    EXPECT_EQ(names.size(), PACKAGE_CATALOG.size()) << "names are unique";
    // These checks go by position: a row added or moved ahead of them shifts the index and fails
    // the test. The shown name can differ from the package name, here by leaving out "default-".
    EXPECT_EQ(PACKAGE_CATALOG[16].name, "default-mysql-client-core");
    EXPECT_EQ(PACKAGE_CATALOG[16].shown_name(), "mysql-client-core");
    EXPECT_EQ(PACKAGE_CATALOG[0].shown_name(), "bash-completion");
    EXPECT_FALSE(PACKAGE_CATALOG[23].default_selected); // qemu-guest-agent

    // Collects the names offered for one Debian version, in catalogue order; nullopt stands for an
    // unknown version.
    auto offered = [](std::optional<std::uint8_t> version) {
        std::vector<std::string_view> out;
        for (const PackageSpec& s : PACKAGE_CATALOG)
            if (is_offered(s, version))
                out.push_back(s.name);
        return out;
    };
    auto has = [](const std::vector<std::string_view>& v, std::string_view n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    };
    struct Case {
        std::optional<std::uint8_t> version;
        bool chrony, ntp;
        std::size_t count;
    };
    // Only chrony and ntp vary between these versions. The other 33 rows are counted each time: 12
    // adds ntp and 13 adds chrony for 34, an unknown version adds both for 35, and 11 adds
    // neither.
    for (const Case& c : {Case{12, false, true, 34}, Case{13, true, false, 34}, Case{std::nullopt, true, true, 35},
                          Case{11, false, false, 33}}) {
        auto rows = offered(c.version);
        EXPECT_EQ(has(rows, "chrony"), c.chrony);
        EXPECT_EQ(has(rows, "ntp"), c.ntp);
        EXPECT_EQ(rows.size(), c.count);
    }
}

TEST(PackageCatalog, OsReleaseReaders)
{
    struct Case {
        std::string text;
        std::optional<std::uint8_t> version;
        std::optional<std::string> codename;
    };
    // Only the part before the dot counts, so "13.1" gives 13. A value that cannot be used does
    // not end the search: 300 does not fit the 8-bit version, so the next VERSION_ID line gives
    // 12, and an empty quoted codename gives way to "bookworm". The key has to start the line and
    // be followed directly by "=".
    const std::vector<Case> cases = {
        {"PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nVERSION_ID=\"13.1\"\nVERSION_CODENAME=trixie\n", 13, "trixie"},
        {"VERSION_ID=12\r\nVERSION_CODENAME=\"bookworm\"\r\n", 12, "bookworm"},
        {"VERSION_ID=\nVERSION_CODENAME=\n", std::nullopt, std::nullopt},
        {"VERSION_ID=bookworm\n", std::nullopt, std::nullopt},
        {"VERSION_ID=300\nVERSION_ID=\"12\"\n", 12, std::nullopt},
        {"VERSION_ID=+12\nVERSION_CODENAME= \"\" \nVERSION_CODENAME=bookworm\n", 12, "bookworm"},
        {"XVERSION_ID=12\nVERSION_ID =12\nVERSION_CODENAMES=x\n", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // Both readers get the same text, which shows that each picks out its own key and is not
    // misled by the other's line.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_debian_version(c.text), c.version) << c.text;
        EXPECT_EQ(parse_debian_codename(c.text), c.codename) << c.text;
    }
    EXPECT_EQ(debian_codename_for_version(10), "buster");
    EXPECT_EQ(debian_codename_for_version(11), "bullseye");
    EXPECT_EQ(debian_codename_for_version(12), "bookworm");
    EXPECT_EQ(debian_codename_for_version(13), "trixie");
    // A version without a known codename gives nullopt, not a guess.
    EXPECT_EQ(debian_codename_for_version(14), std::nullopt);
}

TEST(PackageCatalog, InstalledStatusWords)
{
    struct Case {
        std::string status;
        bool installed;
    };
    // All three words have to match, with any blanks between them, so "hold ok installed" does not
    // count. When two statuses run together, the end of one and the start of the next form one
    // word, as in "config-filesinstall". It has to be split there, and one installed architecture
    // is enough.
    const std::vector<Case> cases = {
        {"install ok installed", true},
        {" install  ok\tinstalled\n", true},
        {"deinstall ok config-files", false},
        {"hold ok installed", false},
        {"install ok unpacked", false},
        {"install ok installed extra", false},
        {"", false},
        // Two architectures, printed without a separator.
        {"install ok installedinstall ok installed", true},
        {"deinstall ok config-filesinstall ok installed", true},
        {"install ok installeddeinstall ok config-files", true},
        {"deinstall ok config-filesdeinstall ok config-files", false},
        {"install ok half-installedhold ok installed", false},
        {"install ok installedbogus ok installed", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_installed_status(c.status), c.installed) << c.status;
}

TEST(PackageApt, CandidateLineAndCommands)
{
    // "(none)" after the candidate means there is no version to install. Output without a
    // candidate line, empty or only a notice, counts the same.
    EXPECT_FALSE(apt::policy_has_candidate("speedtest:\n  Installed: (none)\n  Candidate: (none)\n  Version table:\n"));
    EXPECT_TRUE(apt::policy_has_candidate("speedtest:\n  Installed: (none)\n  Candidate: 1.2.0.84-1.ea6b6773cf\n"));
    EXPECT_FALSE(apt::policy_has_candidate(""));
    EXPECT_FALSE(apt::policy_has_candidate("N: Unable to locate package speedtest\n"));
    // The first candidate line decides.
    EXPECT_FALSE(apt::policy_has_candidate("  Candidate: (none)\n  Candidate: 1.0\n"));
    // The two dpkg options settle conflicts over configuration files without a question: dpkg
    // takes its default action where there is one and otherwise keeps the existing file. The
    // package name comes last.
    EXPECT_EQ(apt::install_args("htop"),
              (std::vector<std::string>{"install", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                                        "Dpkg::Options::=--force-confold", "htop"}));
    EXPECT_EQ(apt::APT_INSTALL_TIMEOUT, 1800u);
    EXPECT_EQ(apt::APT_REMOVE_TIMEOUT, 1800u);
    // The architecture and codename are filled in, and signed-by limits the key to this
    // repository.
    EXPECT_EQ(speedtest::repository_line("amd64", "bookworm"),
              "deb [arch=amd64 signed-by=/usr/share/keyrings/ookla_speedtest-cli-archive-keyring.gpg] " +
                  std::string(speedtest::SPEEDTEST_REPOSITORY_URL) + " bookworm main\n");
    // The expected line above is built from the same constant and would follow a change to it, so
    // the end of the URL is checked on its own.
    EXPECT_TRUE(std::string_view(speedtest::SPEEDTEST_REPOSITORY_URL).ends_with("/ookla/speedtest-cli/debian/"));
}
