// Login banners: the line editors on their own, the whole step on files in a temporary
// directory, and the shells' own syntax check of every profile the step writes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/config/profiles.hpp"
#include "support/temp_dir.hpp"

#include "inside.hpp"
#include "scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::profiles;
using zerun_server::runtime::block_on;
using zerun_server::system::setup::config::SshAccess;
using zerun_server::tools::accounts::Account;
namespace file_ops = zerun_server::system::setup::config::file_ops;

namespace {

const std::string G(GUARD_LINE);
const std::string LB(LOGIN_BANNER_LINE);
const std::string RB(ROOT_BANNER_LINE);
const std::string AG(ADMIN_GREETING_LINE);
const std::string AR(ADMIN_REMINDER_LINE);

// Builds the expected result of apply_login_banner: the given lines, then the marked block. The
// range takes begin and end from two separate calls, so login_block() has to hand out one lasting
// container; returned by value, the iterators would belong to different objects.
Lines with_login_block(Lines lines)
{
    lines.emplace_back(LOGIN_START);
    lines.insert(lines.end(), login_block().begin(), login_block().end());
    lines.emplace_back(LOGIN_END);
    return lines;
}

std::string fixture(const std::string& name)
{
    return setup_test::slurp(std::string(ZERUN_TEST_SOURCE_DIR) + "/fixtures/setup/" + name);
}

} // namespace

TEST(ProfileBlocks, ExactLines)
{
    // The text is spelled out here because the other tests build their expectations from the same
    // block functions and would follow a changed wording silently. The guard needs a terminal on
    // standard output and a non-empty PS1, which keeps the banner out of the output of scripts and
    // file transfers.
    EXPECT_EQ(file_ops::join_lines(login_block()), "if [ -t 1 ] && [ -n \"$PS1\" ]\nthen\necho\n"
                                                   "echo -e \" \\033[44mZerun Server\\033[0m\"\necho\nfi\n");
    EXPECT_EQ(file_ops::join_lines(root_block()), "if [ -t 1 ] && [ -n \"$PS1\" ]\nthen\n"
                                                  "echo -e \"\\033[33m You have changed to root\\033[0m\"\necho\nfi\n");
    EXPECT_EQ(file_ops::join_lines(admin_block()),
              "if [ -t 1 ] && [ -n \"$PS1\" ]\nthen\necho -e \"\\033[32m Successfully logged in as admin\\033[0m\"\n"
              "echo -e \"\\033[33m Please use your rights wisely\\033[0m\"\necho\nfi\n");
}

TEST(ProfileEditors, Table)
{
    struct Case {
        const char* name;
        Lines in;
        void (*edit)(Lines&);
        Lines out;
    };
    // Each expected list ends with an empty separator line and then the block. The separator is
    // added unless the last line is exactly empty: {"a", ""} gets no second one, while "  " counts
    // as text and gets one. The input {"a", "", "echo", LB, "echo"} loses the banner, both echoes
    // and the blank, which leaves {"a"} before the separator and block are added.
    std::vector<Case> cases = {
        {"block appended after an empty line", {"a"}, apply_login_banner, with_login_block({"a", ""})},
        {"last line empty: no second empty line", {"a", ""}, apply_login_banner, with_login_block({"a", ""})},
        {"last line of blanks: an empty line after it", {"a", "  "}, apply_login_banner,
         with_login_block({"a", "  ", ""})},
        {"empty profile", {}, apply_login_banner, with_login_block({""})},
        {"unmarked copy and the blank before it go", {"a", "", "echo", LB, "echo"}, apply_login_banner,
         with_login_block({"a", ""})},
        {"stray banner line with the echo before it", {"a", "echo", LB}, apply_login_banner,
         with_login_block({"a", ""})},
        {"start marker without end marker: only the marker goes",
         {"a", std::string(LOGIN_START), "b"}, apply_login_banner, with_login_block({"a", "b", ""})},
        // A block that lost its start marker: the stray rules take its body, and the guard left
        // empty would be a syntax error at every login.
        {"damaged block: the empty guard goes too",
         {"a", G, "then", "echo", LB, "echo", "fi", std::string(LOGIN_END)}, apply_login_banner,
         with_login_block({"a", std::string(LOGIN_END), ""})},
        {"a guard with a body of the operator's stays",
         {G, "then", "echo hi", "fi"}, apply_login_banner, with_login_block({G, "then", "echo hi", "fi", ""})},
    };
    for (Case& c : cases) {
        Lines lines = c.in;
        c.edit(lines);
        EXPECT_EQ(lines, c.out) << c.name;
    }

    // Second runs change nothing, for every profile.
    for (void (*edit)(Lines&) : {apply_login_banner, apply_root_banner, apply_admin_banner}) {
        // The second result is compared with the first instead of a literal, so this checks that
        // each editor recognises its own marked block and puts it back in the same place without
        // adding another separator.
        Lines lines = {"x", "y"};
        edit(lines);
        Lines again = lines;
        edit(again);
        EXPECT_EQ(again, lines);
    }

    // The stray banner takes the echo after it along, so "b" moves from index 3 to index 1. The
    // separator and the new block follow from index 2 on.
    Lines root = {"a", RB, "echo", "b"};
    apply_root_banner(root);
    EXPECT_EQ(root[0], "a");
    EXPECT_EQ(root[1], "b");
    // Both administrator lines count as strays. After AG comes "x", which is no echo and stays;
    // after AR the echo goes too, leaving x and y at the front.
    Lines admin = {AG, "x", AR, "echo", "y"};
    apply_admin_banner(admin);
    // Taking two elements is within range because the editor has appended its block by now,
    // whatever it removed before.
    EXPECT_EQ(Lines(admin.begin(), admin.begin() + 2), (Lines{"x", "y"}));
}

TEST(RemoveMatchingLines, BlankTidyLooksAtTheShiftedPositions)
{
    // After the echo before the match goes, p-1 holds the line that followed the removed lines.
    Lines lines = {"a", "echo", LB, "", "b"};
    // The match is at p = 2. Once the echo and the banner are gone the list is {"a", "", "b"}, and
    // p-1 = 1 is the empty line, which is removed as well.
    remove_matching_lines(lines, LB, true, false);
    EXPECT_EQ(lines, (Lines{"a", "b"}));
    lines = {"a", "", LB, "b"};
    remove_matching_lines(lines, LB, false, false);
    EXPECT_EQ(lines, (Lines{"a", "b"}));
    // With the match at index 0 there is no p-1 to look at. The empty line that slides into index
    // 0 still has to go, so the position of the match itself is checked too.
    lines = {LB, "", "b"};
    remove_matching_lines(lines, LB, false, false);
    EXPECT_EQ(lines, (Lines{"b"}));
}

TEST(ConfigureProfiles, WritesThreeProfilesAndOwnsTheAdministrators)
{
    zerun_test::TempDir dir;
    // One input covers two repairs: the carriage return is dropped and the last line, which has no
    // newline, gets one before the block follows.
    setup_test::spit(dir / "profile", "a\r\nb");
    setup_test::spit(dir / "root.profile", "r\n");
    ::chmod((dir / "profile").c_str(), 0640);
    std::filesystem::create_directories(dir / "home");
    ProfileFiles files;
    files.system_profile = dir / "profile";
    files.root_profile = dir / "root.profile";
    // Records each name passed to find_user, so that the root run further down can show that no
    // lookup took place.
    std::vector<std::string> looked_up;
    files.find_user = [&](std::string_view name) -> std::optional<Account> {
        looked_up.emplace_back(name);
        if (name == "alice")
            return Account{"alice", 54321, 54322, dir / "home"};
        return std::nullopt;
    };

    block_on(configure_profiles(SshAccess{"alice", false}, files));
    EXPECT_EQ(setup_test::slurp(dir / "profile"), file_ops::join_lines(with_login_block({"a", "b", ""})));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "profile").c_str(), &st), 0);
    // The mode was set to 0640 beforehand because it differs from the 0644 of a newly created
    // profile; a rewrite that forgot the old mode would show here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A missing administrator profile is created with an empty first line and the block.
    Lines admin = {"", std::string(ADMIN_START)};
    admin.insert(admin.end(), admin_block().begin(), admin_block().end());
    admin.emplace_back(ADMIN_END);
    EXPECT_EQ(setup_test::slurp(dir / "home/.profile"), file_ops::join_lines(admin));
    ASSERT_EQ(::stat((dir / "home/.profile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Giving a file to another user needs root. Without it the ownership is not checked, but the
    // configure_profiles call above must still have succeeded. The user and group ids differ so
    // that swapping them would be noticed.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 54321u);
        EXPECT_EQ(st.st_gid, 54322u);
    }

    // Root: the user database is not consulted.
    looked_up.clear();
    block_on(configure_profiles(SshAccess{"root", true}, files));
    EXPECT_TRUE(looked_up.empty());

    // Turns the outcome into one string, so a call that unexpectedly succeeds shows up as "ok" in
    // the comparison. It holds files by reference and works on the same paths as the runs above.
    auto failure = [&](SshAccess access) {
        try {
            block_on(configure_profiles(access, files));
            return std::string("ok");
        } catch (const Error& e) {
            return zerun_test::error_chain_text(e);
        }
    };
    EXPECT_EQ(failure(SshAccess{"bob", false}), "User bob no longer exists.");
    // Root's profile has to exist, whereas the administrator's is created when missing. Removing
    // it makes the step fail between the first and the last profile.
    std::filesystem::remove(dir / "root.profile");
    std::string before = setup_test::slurp(dir / "profile");
    // "Failed to read " has 15 characters, and one more takes in the space after the path, where
    // the " / " before the first cause begins. Cutting there leaves the system's own wording of
    // the cause out of the comparison.
    EXPECT_EQ(failure(SshAccess{"alice", false}).substr(0, 16 + (dir / "root.profile").size()),
              "Failed to read " + (dir / "root.profile") + " ");
    // /etc/profile is complete before /root/.profile is read.
    EXPECT_EQ(setup_test::slurp(dir / "profile"), before);
}

ZERUN_SANDBOX_TEST(ProfilesSandbox, EveryWrittenProfileParsesInBashAndDash)
{
    // The stock profiles, and profiles holding each kind of leftover: the shells must accept
    // every file the step writes.
    struct Case {
        const char* name;
        std::string system_profile;
        std::string root_profile;
    };
    const std::string stock = fixture("profile.debian12");
    const std::string dot = fixture("root.profile.debian12");
    // The leftover cases are the dangerous ones: taking the banner and echoes out of a guard
    // leaves "then" directly followed by "fi", which both shells reject. The administrator's file
    // gets the same kind of leftover below, with both of its lines in one guard.
    std::vector<Case> cases = {
        {"stock", stock, dot},
        {"login block without its start marker",
         stock + G + "\nthen\necho\n" + LB + "\necho\nfi\n" + std::string(LOGIN_END) + "\n",
         dot + G + "\nthen\n" + RB + "\necho\nfi\n"},
        {"start marker without the end", stock + std::string(LOGIN_START) + "\n" + G + "\nthen\necho\n" + LB + "\necho\nfi\n",
         dot + std::string(ROOT_START) + "\n" + G + "\nthen\n" + RB + "\necho\nfi\n"},
    };
    std::filesystem::create_directories("/tmp/home");
    for (const Case& c : cases) {
        setup_test::spit("/etc/profile", c.system_profile);
        setup_test::spit("/tmp/root.profile", c.root_profile);
        setup_test::spit("/tmp/home/.profile", c.root_profile + G + "\nthen\n" + AG + "\n" + AR + "\necho\nfi\n");
        ProfileFiles files;
        // system_profile keeps its default, and the checks below rely on that being /etc/profile.
        files.root_profile = "/tmp/root.profile";
        files.find_user = [](std::string_view) -> std::optional<Account> { return Account{"alice", 0, 0, "/tmp/home"}; };
        block_on(configure_profiles(SshAccess{"alice", false}, files));
        for (const char* path : {"/etc/profile", "/tmp/root.profile", "/tmp/home/.profile"}) {
            for (const char* sh : {"bash", "dash"}) {
                // With -n the shell parses the file without running it and returns a non-zero
                // status on a syntax error. Dash is tried as well because it is the sh of Debian,
                // and login shells of that kind read these files too.
                auto r = zerun_test::run_host(std::string(sh) + " -n " + path);
                EXPECT_EQ(r.status, 0) << c.name << " " << sh << " " << path << ": " << r.err << "\n"
                                       << setup_test::slurp(path);
            }
        }
        // Run once more: nothing changes.
        std::string first = setup_test::slurp("/etc/profile");
        block_on(configure_profiles(SshAccess{"alice", false}, files));
        EXPECT_EQ(setup_test::slurp("/etc/profile"), first) << c.name;
    }
    // The banner shows at an interactive login.
    auto r = zerun_test::run_host("script -qec 'bash --login -i </dev/null' /dev/null 2>&1 | head -c 4000");
    // The search is for a real escape byte, while the profile holds the backslash and digits as
    // text, so a match proves that echo -e ran and was not merely printed as source.
    EXPECT_NE(r.out.find("\033[44mZerun Server\033[0m"), std::string::npos) << r.out;
}
