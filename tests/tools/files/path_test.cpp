/*
 * Checks the path helpers on literal strings, without creating files, so the expected results
 * follow from the text alone. Splitting defines what a component is, and the comparison tests
 * expect the same differences in spelling to be ignored.
 */
#include "tools/files/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace path = zerun_server::tools::files::path;
using Parts = std::vector<std::string_view>;

TEST(Path, SplitDropsEmptyAndDotPartsButKeepsDotDot)
{
    struct Case {
        std::string_view text;
        bool absolute;
        Parts parts;
    };
    const Case cases[] = {
        {"/tmp/./x", true, {"tmp", "x"}},
        {"a//b/./c/", false, {"a", "b", "c"}},
        {"./x", false, {"x"}},
        {"/a/../b", true, {"a", "..", "b"}},
        {"/", true, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto got = path::split(c.text);
        EXPECT_EQ(got.absolute, c.absolute);
        EXPECT_EQ(got.parts, c.parts);
    }
}

TEST(Path, ParentFinalNameAndJoin)
{
    EXPECT_EQ(path::parent("/etc/zerun/config.yml"), std::optional<std::string>("/etc/zerun"));
    EXPECT_EQ(path::parent("/etc"), std::optional<std::string>("/"));
    // A bare name has an empty parent, while "/" and "" have none at all. Joining the empty parent
    // with the name gives the bare name back, without a slash in front.
    EXPECT_EQ(path::parent("config.yml"), std::optional<std::string>(""));
    EXPECT_EQ(path::parent("/"), std::nullopt);
    EXPECT_EQ(path::parent(""), std::nullopt);
    EXPECT_EQ(path::final_name("/etc/zerun/"), std::optional<std::string_view>("zerun"));
    // split keeps "..", yet it does not count as a file name.
    EXPECT_EQ(path::final_name("/x/.."), std::nullopt);
    EXPECT_EQ(path::join("/tmp", "x"), "/tmp/x");
    EXPECT_EQ(path::join("/", "x"), "/x");
    EXPECT_EQ(path::join("", "x"), "x");
}

TEST(Path, SameAndStrictlyBelowCompareComponents)
{
    EXPECT_TRUE(path::same("a//b/", "a/b"));
    EXPECT_TRUE(path::same("/etc/./zerun", "/etc/zerun/"));
    // The components are equal; only the leading slash tells the two apart.
    EXPECT_FALSE(path::same("/a/b", "a/b"));
    EXPECT_FALSE(path::same("/a/b", "/a/b/c"));

    EXPECT_TRUE(path::is_strictly_below("/var/log/syslog", "/var/log"));
    EXPECT_TRUE(path::is_strictly_below("/var//log/./a", "/var/log"));
    EXPECT_FALSE(path::is_strictly_below("/var/log", "/var/log"));
    // The trailing slash adds no component, so this is the directory itself and not something
    // below it.
    EXPECT_FALSE(path::is_strictly_below("/var/log/", "/var/log"));
    // As text, "/var/log" is a prefix of "/var/logs/x"; by components, "logs" differs from "log".
    EXPECT_FALSE(path::is_strictly_below("/var/logs/x", "/var/log"));
    EXPECT_FALSE(path::is_strictly_below("var/log/x", "/var/log"));
    // ".." is a component like any other here; the callers refuse it before asking.
    EXPECT_TRUE(path::is_strictly_below("/var/log/../x", "/var/log"));
}
