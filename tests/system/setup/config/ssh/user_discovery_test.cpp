// Administrator candidates from fixture passwd, shells and login.defs files, the operator's choice
// with scripted dialogs, the sudoers name rule and group membership.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "error.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "system/setup/config/ssh/user_discovery.hpp"

#include "../../../../support/capture.hpp"
#include "../../../../tools/files/files_support.hpp"
#include "../scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::ssh::user_discovery;
using files_test::TempDir;
using zerun_server::runtime::block_on;

namespace {

// The parsers, the filter and the membership check are tested on plain values, the loader on files
// written to a temporary directory, and the choice on scripted dialogs. They follow the path of
// the data: the minimum user id and the shell list are parsed first, the filter applies them to
// passwd text, the loader ties this to three paths, and the choice takes the resulting names. The
// tests share only this constant passwd text. Its accounts differ in user id and shell, so
// changing a line here shifts expected lists in several tests.
const std::string PASSWD = "root:x:0:0:root:/root:/bin/bash\n"
                           "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                           "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                           "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
                           "svc:x:1001:1001::/srv:/bin/false\n"
                           "old:x:500:500::/home/old:/bin/sh\n";

} // namespace

TEST(ParseUidMin, Table)
{
    struct Case {
        std::string text;
        std::optional<std::uint32_t> value;
    };
    // The key must match exactly, case included, and the first value that parses wins. In the
    // sixth text the bare key, "abc" and 4294967296 (one more than 32 bits hold) are passed over,
    // then 1500 is taken and the later 2000 ignored. Leading blanks, a plus sign, trailing words
    // and a carriage return do no harm.
    std::vector<Case> cases = {
        {"UID_MIN 500\n", 500},
        {"UID_MIN\t\t600  extra\n", 600},
        {"  UID_MIN +700\r\n", 700},
        {"# UID_MIN 500\n", std::nullopt},
        {"uid_min 500\n", std::nullopt},
        {"UID_MIN\nUID_MIN abc\nUID_MIN 4294967296\nUID_MIN 1500\nUID_MIN 2000\n", 1500},
        {"UID_MAX 60000\nUID_MIN_X 5\n", std::nullopt},
        {"", std::nullopt},
    };
    // PrintToString escapes tabs and line ends, so a failing text can be read in the output.
    for (const Case& c : cases)
        EXPECT_EQ(parse_uid_min(c.text), c.value) << testing::PrintToString(c.text);
}

TEST(ParseShells, SkipsCommentsAndBlanksAndCollapsesDuplicates)
{
    EXPECT_EQ(parse_shells("# /etc/shells\n/bin/sh\n  /bin/bash  \n\n/bin/sh\n#/bin/zsh\n"),
              (std::set<std::string>{"/bin/bash", "/bin/sh"}));
    // The empty set matters to the loader: used as a real list of permitted shells, it would turn
    // down every account.
    EXPECT_TRUE(parse_shells("# only a comment\n\n").empty());
}

TEST(DiscoverAdminCandidates, Rules)
{
    using Shells = std::optional<std::set<std::string>>;
    struct Case {
        std::string passwd;
        Shells shells;
        std::uint32_t uid_min;
        std::vector<std::string> expected;
    };
    // The minimum is inclusive: alice with 1000 passes a minimum of 1000. Without a shell list svc
    // is dropped for /bin/false, but a list naming that shell lets svc in. A minimum of 0 still
    // does not admit root, although /bin/bash is listed.
    std::vector<Case> cases = {
        {PASSWD, std::nullopt, 1000, {"alice"}},
        {PASSWD, std::nullopt, 500, {"alice", "old"}},
        {PASSWD, Shells({"/bin/sh"}), 500, {"old"}},
        {PASSWD, Shells({"/bin/bash", "/bin/false"}), 0, {"alice", "svc"}},
        {"alice:x:1000:1000::/home/alice:/usr/sbin/nologin\n", std::nullopt, 1000, {}},
        {"alice:x:1000:1000::/home/alice:/bin/bash\n", Shells({"/bin/sh"}), 1000, {}},
        // Six fields, an empty shell, a comment, the excluded ids and names.
        {"bob:x:1000:1000::/home/bob\ncarol:x:1000:1000::/home/carol:\n#dave:x:1000:1000::/h:/bin/sh\n"
         "nobody:x:2000:2000::/:/bin/sh\nroot:x:3000:0::/root:/bin/sh\nhigh:x:65534:1::/:/bin/sh\n",
         std::nullopt, 0, {}},
        {"  erin:x:+1200:1::/home/erin:  /bin/bash  \r\nfrank:x:1300:1::/home/frank:/bin/bash:extra\n", std::nullopt, 1000,
         {"erin", "frank"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(discover_admin_candidates(c.passwd, c.shells, c.uid_min), c.expected) << c.passwd;
}

TEST(DiscoverAdminCandidates, BadUserIdsAreLoggedAndSkipped)
{
    zerun_test::LogCapture log;
    // The empty id belongs to root on purpose: its warning shows that the id is parsed before the
    // name is excluded.
    std::string passwd = "mallory:x:1x00:1000::/home/m:/bin/bash\nroot:x::0::/root:/bin/bash\n"
                         "big:x:4294967296:1::/:/bin/sh\nalice:x:1000:1000::/home/a:/bin/bash\n";
    EXPECT_EQ(discover_admin_candidates(passwd, std::nullopt, 1000), std::vector<std::string>{"alice"});
    EXPECT_TRUE(log->contains(log::Level::warn, LOG_TARGET,
                              "Skipping user mallory due to invalid UID value 1x00: invalid digit found in string"));
    EXPECT_TRUE(log->contains(log::Level::warn, LOG_TARGET,
                              "Skipping user root due to invalid UID value : cannot parse integer from empty string"));
    EXPECT_TRUE(log->contains(log::Level::warn, LOG_TARGET,
                              "Skipping user big due to invalid UID value 4294967296: number too large to fit in target type"));
    // Exactly three records: one for each bad line and none for alice.
    EXPECT_EQ(log->records().size(), 3u);
}

TEST(LoadAdminCandidates, ReadsTheThreeFiles)
{
    TempDir dir;
    AccountFiles files{dir / "passwd", dir / "shells", dir / "login.defs"};
    files_test::write_file(files.passwd, PASSWD);
    files_test::write_file(files.shells, "/bin/sh\n/bin/bash\n");
    files_test::write_file(files.login_defs, "UID_MIN 500\n");
    // The 500 from login.defs is what admits old, whose user id is exactly 500.
    EXPECT_EQ(block_on(load_admin_candidates(files)), (std::vector<std::string>{"alice", "old"}));

    // Missing shell list and login defaults: no message, the built-in rules.
    zerun_test::LogCapture log;
    // Here old drops out, so the built-in minimum lies above 500 and no higher than alice's 1000.
    AccountFiles bare{files.passwd, dir / "no-shells", dir / "no-defs"};
    EXPECT_EQ(block_on(load_admin_candidates(bare)), std::vector<std::string>{"alice"});
    EXPECT_TRUE(log->records().empty());

    // A shell list of comments only counts as no list.
    files_test::write_file(files.shells, "# none\n");
    EXPECT_EQ(block_on(load_admin_candidates(files)), (std::vector<std::string>{"alice", "old"}));
}

TEST(LoadAdminCandidates, UnreadableFiles)
{
    TempDir dir;
    files_test::write_file(dir / "passwd", PASSWD);
    ::mkdir((dir / "shells").c_str(), 0755); // reading a directory fails with something else than not-found
    // The byte 0xff never occurs in valid UTF-8, so the file exists and opens but cannot be taken
    // as text.
    files_test::write_file(dir / "login.defs", "UID_MIN \xff\n");
    ::symlink((dir / "login.defs").c_str(), (dir / "defs-link").c_str());
    zerun_test::LogCapture log;
    AccountFiles files{dir / "passwd", dir / "shells", dir / "defs-link"};
    // With its UID_MIN unusable the built-in minimum applies, and old is left out again.
    EXPECT_EQ(block_on(load_admin_candidates(files)), std::vector<std::string>{"alice"});
    std::vector<zerun_test::Record> records = log->records();
    // This has to be an ASSERT, because the checks below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    // rfind with position 0 tests for a prefix; the system's own reason after it is left open.
    EXPECT_EQ(records[0].message.rfind("Failed to read " + (dir / "shells") + ": ", 0), 0u) << records[0].message;
    // The warning names the link that was passed in, not the file it points to.
    EXPECT_EQ(records[1].message.rfind("Failed to read " + (dir / "defs-link") + ": ", 0), 0u) << records[1].message;

    // Only the passwd file is indispensable: its failure ends the load with an error, while the
    // other two just cause warnings.
    AccountFiles no_passwd{dir / "missing", dir / "shells", dir / "login.defs"};
    EXPECT_EQ(zerun_test::outcome_of([&] { block_on(load_admin_candidates(no_passwd)); }),
              "Failed to read " + (dir / "missing") + " / Failed to open file");
}

TEST(ChooseAdmin, NoOneOneOrAChoice)
{
    zerun_test::ScriptedDialogs none;
    EXPECT_EQ(choose_admin({}, none.dialogs()), std::nullopt);
    EXPECT_EQ(none.asked, std::vector<std::string>{"message|SSH Key Provisioning|No non-root user accounts were found. "
                                                   "You can install an SSH key for root or continue without remote SSH access."});

    // Duplicates are removed before the names are counted, so bob given twice is a single
    // candidate and needs no question.
    zerun_test::ScriptedDialogs one;
    EXPECT_EQ(choose_admin({"bob", "bob"}, one.dialogs()), "bob");
    EXPECT_TRUE(one.asked.empty());

    zerun_test::ScriptedDialogs pick;
    // Two cancelled lists, then index 1, counted from 0 in the sorted list without duplicates:
    // alice, bob, carol gives bob. In the order passed in, index 1 would also be bob, so the
    // sorting is proved by the recorded list text below.
    pick.selections = {std::nullopt, std::nullopt, 1};
    EXPECT_EQ(choose_admin({"carol", "bob", "alice", "bob"}, pick.dialogs()), "bob");
    const std::string list = "select|Select the administrator account for SSH key login|alice,bob,carol";
    const std::string required = "message|SSH Key Provisioning|Selecting an administrator account is required to continue the setup.";
    EXPECT_EQ(pick.asked, (std::vector<std::string>{list, required, list, required, list}));

    // A dialog failure ends the loop with its error.
    zerun_test::ScriptedDialogs broken;
    // The two names must differ, since a single candidate would return before any dialog is asked.
    EXPECT_EQ(zerun_test::outcome_of([&] { choose_admin({"a", "b"}, broken.dialogs()); }), "no scripted answer");
}

TEST(ValidateAdminUsername, Table)
{
    struct Case {
        std::string name;
        std::string outcome;
    };
    // ALL is a keyword in sudoers and a leading % marks a group there, so neither may pass as a
    // user name. The reserved word is compared with case, which is why "all" is accepted.
    std::vector<Case> cases = {
        {"Admin.user@example_1-x", "ok"},
        {"", "Admin username is empty"},
        {"bad name", "Admin username contains unsupported characters"},
        {"bad!", "Admin username contains unsupported characters"},
        {"j\xc3\xb6rg", "Admin username contains unsupported characters"},
        {"%sudo", "Admin username contains unsupported characters"},
        {"ALL", "Administrator name ALL is reserved in sudoers"},
        {"all", "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zerun_test::outcome_of([&] { validate_admin_username(c.name); }), c.outcome) << c.name;
}

TEST(UserHasGroup, PrimaryGroupOrMemberList)
{
    // Equal group ids are enough, even with an empty member list.
    EXPECT_TRUE(user_has_group(990, 990, {}, "alice"));
    EXPECT_TRUE(user_has_group(1000, 990, {"bob", "alice"}, "alice"));
    // Members are compared as whole names with case, so neither "Alice" nor "alice2" counts as
    // alice.
    EXPECT_FALSE(user_has_group(1000, 990, {"bob", "Alice", "alice2"}, "alice"));
}
