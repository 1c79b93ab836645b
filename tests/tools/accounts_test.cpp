// Account and group look-ups through the system's databases, on the sandbox's own /etc: entries
// found with every field, missing names, and a group whose entry outgrows the first buffer.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "tools/accounts.hpp"

using namespace zerun_server::tools::accounts;

ZERUN_SANDBOX_TEST(Accounts, UsersAndGroupsFromTheDatabases)
{
    std::vector<std::string> many;
    std::string big = "zerunbig:x:4242:";
    for (int i = 0; i < 3000; ++i) {
        many.push_back("member" + std::to_string(i));
        big += (i ? "," : "") + many.back();
    }
    std::ofstream(("/etc/passwd"), std::ios::app) << "zerunalice:x:1500:1501:Alice:/home/zerunalice:/bin/bash\n";
    std::ofstream(("/etc/group"), std::ios::app) << "zerunadm:x:1990:zerunalice,bob\n" << big << "\n";

    EXPECT_EQ(find_user("zerunalice"), (Account{"zerunalice", 1500, 1501, "/home/zerunalice"}));
    EXPECT_EQ(find_user("root"), (Account{"root", 0, 0, "/root"}));
    EXPECT_EQ(find_user("zerun-no-such-user"), std::nullopt);
    EXPECT_EQ(find_user(std::string("zerunalice\0x", 12)), std::nullopt);
    EXPECT_EQ(find_user(""), std::nullopt);

    std::optional<Group> adm = find_group("zerunadm");
    ASSERT_TRUE(adm);
    EXPECT_EQ(adm->name, "zerunadm");
    EXPECT_EQ(adm->gid, 1990u);
    EXPECT_EQ(adm->members, (std::vector<std::string>{"zerunalice", "bob"}));
    std::optional<Group> large = find_group("zerunbig"); // about 30000 bytes of members
    ASSERT_TRUE(large);
    EXPECT_EQ(large->gid, 4242u);
    EXPECT_EQ(large->members, many);
    EXPECT_EQ(find_group("zerun-no-such-group"), std::nullopt);
}
