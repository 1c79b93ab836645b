#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "system/firewall/mod.hpp"
#include "support/temp_dir.hpp"

namespace fw = zerun_server::system::firewall;
namespace fs = std::filesystem;

namespace {

using zerun_test::TempDir;

fw::ToolCandidates candidates_in(const std::string& root, const std::string& tool)
{
    fw::ToolCandidates c;
    for (std::size_t i = 0; i < c.size(); ++i) {
        fs::create_directories(root + "/d" + std::to_string(i));
        c[i] = root + "/d" + std::to_string(i) + "/" + tool;
    }
    return c;
}

} // namespace

TEST(ToolLookup, CandidatesFollowTheSearchOrder)
{
    auto c = fw::tool_candidates("ip6tables-save");
    EXPECT_EQ(c.front(), "/usr/local/sbin/ip6tables-save");
    EXPECT_EQ(c[2], "/usr/sbin/ip6tables-save");
    EXPECT_EQ(c.back(), "/bin/ip6tables-save");
}

TEST(ToolLookup, FirstRegularFileWinsDirectoriesAndDanglingLinksAreSkipped)
{
    TempDir t;
    auto c = candidates_in(t.path(), "iptables");
    // Nothing anywhere: the bare name, for the runner's search path.
    EXPECT_EQ(fw::resolve_binary("iptables", c), "iptables");

    fs::create_directory(c[0]);                    // a directory named like the tool
    fs::create_symlink(t.path() + "/nowhere", c[1]); // a dangling link
    { std::ofstream(t.path() + "/real") << "x"; }
    fs::create_symlink(t.path() + "/real", c[2]); // a link to a regular file: the link path is used
    { std::ofstream(c[3]) << "x"; }
    EXPECT_EQ(fw::resolve_binary("iptables", c), c[2]);

    // Not cached: a change between calls is seen; the execute bit is not examined.
    fs::remove(c[2]);
    EXPECT_EQ(fw::resolve_binary("iptables", c), c[3]);
    ::chmod(c[3].c_str(), 0600);
    EXPECT_EQ(fw::resolve_binary("iptables", c), c[3]);
}

TEST(IpFamily, SelectsToolsFilesAndLabels)
{
    EXPECT_EQ(fmt::format("{} {}", fw::IpFamily::ipv4, fw::IpFamily::ipv6), "IPv4 IPv6");
    EXPECT_EQ(fw::rule_tool(fw::IpFamily::ipv6), "ip6tables");
    EXPECT_EQ(fw::save_tool(fw::IpFamily::ipv4), "iptables-save");
    EXPECT_EQ(fw::restore_tool(fw::IpFamily::ipv6), "ip6tables-restore");
    EXPECT_EQ(fw::rules_file(fw::IpFamily::ipv6), "/etc/iptables/rules.v6");
    EXPECT_EQ(fw::icmp_protocol(fw::IpFamily::ipv6), "icmpv6");
    EXPECT_EQ(fw::IP_FAMILIES.front(), fw::IpFamily::ipv4);
}
