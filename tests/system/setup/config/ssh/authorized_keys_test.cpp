// authorized_keys: the key-line parser and the installation into a home directory, with the modes
// and owners sshd's strict checks need and nothing ever written through a link the user planted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/config/ssh/authorized_keys.hpp"

#include "../../../../tools/files/files_support.hpp"
#include "test_keys.hpp"

using namespace zerun_server;
using namespace files_test;
using zerun_server::runtime::block_on;
using zerun_server::tools::accounts::Account;
namespace ak = zerun_server::system::setup::config::ssh::authorized_keys;

namespace {

// The two ids differ, so a swapped user and group would fail the ownership checks.
constexpr std::uint32_t TEST_UID = 54321;
constexpr std::uint32_t TEST_GID = 54322;
using zerun_test::ECDSA_KEY;
using zerun_test::ED25519_DATA;
using zerun_test::expect_keygen_reads_every_line;
const std::string KEY = zerun_test::ED25519_KEY;

// The "error: " prefix keeps a failure from being mistaken for a parsed line and lets the table
// hold both in one column.
std::string parse_outcome(const std::string& text)
{
    try {
        return ak::parse_authorized_key(text);
    } catch (const Error& e) {
        return "error: " + e.message();
    }
}

// Returns the top message without its causes, so the tables below name the step that failed and
// not the system's reason for it.
std::string install_outcome(const std::string& key, const Account& account, bool replace)
{
    try {
        block_on(ak::install_authorized_key(key, account, replace));
        return "ok";
    } catch (const Error& e) {
        return e.message();
    }
}

// A home directory owned by the test account, as useradd leaves it.
struct Home {
    TempDir dir;
    Account account;
    Home()
    {
        ::mkdir((dir / "home").c_str(), 0755);
        // Without root the home stays with the running user while the account still carries the
        // test ids, so the installs in these tests must also succeed when ownership cannot be
        // changed.
        if (::geteuid() == 0)
            (void)::chown((dir / "home").c_str(), TEST_UID, TEST_GID);
        account = Account{"alice", TEST_UID, TEST_GID, dir / "home"};
    }
    std::string ssh() const { return dir / "home/.ssh"; }
    std::string keys() const { return dir / "home/.ssh/authorized_keys"; }
};

// Uses lstat, so a link would be judged by itself and not by its target. The owner is compared
// under root alone, since no other user can give files away.
void expect_mode_and_owner(const std::string& path, mode_t mode)
{
    struct stat st = lstat_of(path);
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, TEST_UID) << path;
        EXPECT_EQ(st.st_gid, TEST_GID) << path;
    }
}

} // namespace

TEST(ParseAuthorizedKey, Table)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // The first line that is not blank is parsed and its tokens are joined by single blanks. An
    // algorithm followed by a payload on the next line therefore fails, and a later key is
    // ignored. One leading token may hold options; a fully quoted key is such a token, and no
    // algorithm follows it. Names are matched with case, and ssh-rsa is not accepted.
    std::vector<Case> cases = {
        {KEY, KEY},
        {"  ssh-ed25519\tAAAA   first  second \r\n", "ssh-ed25519 AAAA first second"},
        {"\n \r\n\t\nssh-ed25519 AAAA one\nssh-ed25519 BBBB two\n", "ssh-ed25519 AAAA one"},
        // A quoted list with a blank stays one token, quotes included.
        {"from=\"10.0.0.1, 10.0.0.2\",no-pty ssh-ed25519 AAAA me@host", "from=\"10.0.0.1, 10.0.0.2\",no-pty ssh-ed25519 AAAA me@host"},
        {"command=\"echo  a\"\t\tno-pty   rsa-sha2-512  AAAAB3 c", "command=\"echo  a\" no-pty rsa-sha2-512 AAAAB3 c"},
        // Two keys pasted on one line: the second becomes the comment.
        {"ssh-ed25519 AAAA ssh-ed25519 BBBB", "ssh-ed25519 AAAA ssh-ed25519 BBBB"},
        // Unicode white space separates and is trimmed as well.
        {"\u3000ssh-ed25519\u00a0AAAA\u2003c\u00a0", "ssh-ed25519 AAAA c"},
        {"ecdsa-sha2-nistp256 E", "ecdsa-sha2-nistp256 E"},
        {"sk-ssh-ed25519@openssh.com S", "sk-ssh-ed25519@openssh.com S"},
        {"ssh-rsa AAAAB3NzaC1yc2E rsa@host", "error: Missing key algorithm"},
        {"SSH-ED25519 AAAA", "error: Missing key algorithm"},
        {"\"ssh-ed25519 AAAA\"", "error: Missing key algorithm"},
        {"ssh-ed25519", "error: Missing key payload"},
        {"  ssh-ed25519  \nAAAA", "error: Missing key payload"},
        {"\n  \n\t\r\n", "error: Public key data is empty"},
        {"", "error: Public key data is empty"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_outcome(c.text), c.expected) << testing::PrintToString(c.text);
    // Walks the list itself, so an algorithm added to it is covered without a new case.
    for (std::string_view type : ak::ALLOWED_KEY_ALGORITHMS)
        EXPECT_EQ(parse_outcome(std::string(type) + " DATA"), std::string(type) + " DATA");
}

TEST(ContainsKeyLine, Table)
{
    struct Case {
        std::string content;
        bool present;
    };
    // White space around a line is ignored but inside it counts: two blanks after the algorithm
    // make it a different line. Such a near miss is reported as absent, and the worst result is a
    // second copy of the key. Commented-out and extended lines do not count either.
    std::vector<Case> cases = {
        {KEY + "\n", true},
        {"ssh-ed25519 OTHER x\n  " + KEY + "\r\n", true},
        {"\t" + KEY, true},
        {"ssh-ed25519  " + ED25519_DATA + " alice@laptop\n", false},
        // Unicode white space around a line is trimmed like blanks.
        {"\u00a0" + KEY + "\u3000\n", true},
        {"\u3000\u3000" + KEY + "\u00a0\r\n" + ECDSA_KEY, true},
        {"# " + KEY + "\n", false},
        {"", false},
        {KEY + " extra\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ak::contains_key_line(c.content, KEY), c.present) << testing::PrintToString(c.content);
}

TEST(InstallAuthorizedKey, CreatesSshDirectoryAndFileForTheAccount)
{
    Home h;
    {
        // With an umask of 0 the system takes no bits away, so 0700 and 0600 must come from the
        // installer itself. The inner scope restores the umask before the checks.
        UmaskScope mask(0);
        EXPECT_EQ(install_outcome("  " + KEY + "  \n", h.account, false), "ok");
    }
    EXPECT_EQ(read_file(h.keys()), KEY + "\n");
    expect_keygen_reads_every_line(h.keys());
    expect_mode_and_owner(h.ssh(), 0700);
    expect_mode_and_owner(h.keys(), 0600);
}

TEST(InstallAuthorizedKey, AddModeAppendsOnceAndAlwaysResetsModeAndOwner)
{
    struct Case {
        std::string existing;
        std::string after;
    };
    const std::string other = ECDSA_KEY;
    // An existing file without a final newline gets one first, otherwise the new key would run
    // into the comment of the old one. A file that already holds the key keeps its bytes, even the
    // indentation and the carriage return.
    std::vector<Case> cases = {
        {"", KEY + "\n"},
        {other + "\n", other + "\n" + KEY + "\n"},
        {other, other + "\n" + KEY + "\n"},
        {"  " + KEY + "\r\n", "  " + KEY + "\r\n"},
        {"ssh-ed25519  " + ED25519_DATA + " alice@laptop\n", "ssh-ed25519  " + ED25519_DATA + " alice@laptop\n" + KEY + "\n"},
    };
    for (const Case& c : cases) {
        Home h;
        ::mkdir(h.ssh().c_str(), 0755);
        // The file starts as 0644 and its directory as 0755, so the stricter modes checked below
        // must have been set on objects that already existed.
        write_file(h.keys(), c.existing, 0644);
        EXPECT_EQ(install_outcome(KEY, h.account, false), "ok");
        EXPECT_EQ(read_file(h.keys()), c.after) << testing::PrintToString(c.existing);
        expect_keygen_reads_every_line(h.keys());
        expect_mode_and_owner(h.ssh(), 0700);
        expect_mode_and_owner(h.keys(), 0600);
    }

    // The second install of the same key writes nothing but still repairs mode and owner.
    Home h;
    ASSERT_EQ(install_outcome(KEY, h.account, false), "ok");
    ::chmod(h.keys().c_str(), 0666);
    (void)::chown(h.keys().c_str(), 0, 0);
    // The key is found this time, so nothing is appended; an early return at that point would
    // leave the 0666 and the foreign owner set just before.
    ASSERT_EQ(install_outcome(KEY, h.account, false), "ok");
    EXPECT_EQ(read_file(h.keys()), KEY + "\n");
    expect_mode_and_owner(h.keys(), 0600);
}

TEST(InstallAuthorizedKey, ReplaceModeLeavesOnlyTheNewKey)
{
    Home h;
    ::mkdir(h.ssh().c_str(), 0700);
    write_file(h.keys(), ECDSA_KEY + "\nssh-ed25519 B two\n" + KEY + "\n", 0600);
    const std::string rsa = "rsa-sha2-512 " + zerun_test::RSA_DATA;
    // The tab and the repeated blanks come out as single blanks, since replace mode also writes
    // the parsed form of the key and not the text as given.
    EXPECT_EQ(install_outcome("no-pty\t" + rsa + "   carol  old", h.account, true), "ok");
    EXPECT_EQ(read_file(h.keys()), "no-pty " + rsa + " carol old\n");
    expect_keygen_reads_every_line(h.keys());
    expect_mode_and_owner(h.keys(), 0600);
}

TEST(InstallAuthorizedKey, BadKeysAndUnreadableFilesFail)
{
    Home h;
    EXPECT_EQ(install_outcome("ssh-rsa AAAAB3 x", h.account, false), "Missing key algorithm");
    // The key is parsed before anything is created, so a rejected key leaves the home untouched.
    EXPECT_FALSE(exists(h.ssh()));

    ::mkdir(h.ssh().c_str(), 0700);
    // These bytes are not valid UTF-8. Add mode has to read the old content first, and the failure
    // must come before any write, or the existing keys would be lost.
    write_file(h.keys(), "ssh-ed25519 \xff\xfe x\n", 0600);
    EXPECT_EQ(install_outcome(KEY, h.account, false), "Failed to read " + h.keys());
    EXPECT_EQ(read_file(h.keys()), "ssh-ed25519 \xff\xfe x\n");
}

TEST(InstallAuthorizedKey, NeverFollowsWhatTheUserPlanted)
{
    TempDir victim_dir;
    std::string victim = victim_dir / "shadow";
    // Stands for a file outside the home that the account must not reach. Its mode of 0640 differs
    // from the 0600 the installer sets, so a change of mode through a link would be visible.
    write_file(victim, "root:secret\n", 0640);
    ::mkdir((victim_dir / "dir").c_str(), 0755);

    struct Case {
        std::string name;
        std::function<void(const Home&)> plant;
        bool replace;
        std::string message; // empty: the key file path's read failure
    };
    // Add mode fails while reading the key file, replace mode while opening it for writing. A hard
    // link looks like an ordinary file, so refusing symbolic links does not catch it; it shares
    // its inode with the victim and is told apart by its link count. Opening a FIFO for writing
    // can block until a reader comes, so that case must fail instead of hanging.
    std::vector<Case> cases = {
        {"ssh dir is a link", [&](const Home& h) { ::symlink((victim_dir / "dir").c_str(), h.ssh().c_str()); }, false,
         "Set permissions on .ssh directory"},
        {"ssh dir is a file", [&](const Home& h) { write_file(h.ssh(), "x", 0644); }, false,
         "Set permissions on .ssh directory"},
        {"key file is a link (add)",
         [&](const Home& h) {
             ::mkdir(h.ssh().c_str(), 0700);
             ::symlink(victim.c_str(), h.keys().c_str());
         },
         false, ""},
        {"key file is a link (replace)",
         [&](const Home& h) {
             ::mkdir(h.ssh().c_str(), 0700);
             ::symlink(victim.c_str(), h.keys().c_str());
         },
         true, "Open authorized_keys"},
        {"key file is a second link (replace)",
         [&](const Home& h) {
             ::mkdir(h.ssh().c_str(), 0700);
             ::link(victim.c_str(), h.keys().c_str());
         },
         true, "Open authorized_keys"},
        {"key file is a second link (add)",
         [&](const Home& h) {
             ::mkdir(h.ssh().c_str(), 0700);
             ::link(victim.c_str(), h.keys().c_str());
         },
         false, ""},
        {"key file is a FIFO",
         [&](const Home& h) {
             ::mkdir(h.ssh().c_str(), 0700);
             ::mkfifo(h.keys().c_str(), 0600);
         },
         true, "Open authorized_keys"},
    };
    for (const Case& c : cases) {
        Home h;
        c.plant(h);
        // The path differs for each Home, so the table cannot hold this message and marks it with
        // an empty string.
        std::string expected = c.message.empty() ? "Failed to read " + h.keys() : c.message;
        EXPECT_EQ(install_outcome(KEY, h.account, c.replace), expected) << c.name;
        // Content, mode and owner are checked one by one because writing, chmod and chown could
        // each go through a planted link on their own. The victim is shared by all cases, so
        // damage from one would also show in those after it.
        EXPECT_EQ(read_file(victim), "root:secret\n") << c.name;
        EXPECT_EQ(lstat_of(victim).st_mode & 07777, 0640u) << c.name;
        EXPECT_EQ(lstat_of(victim).st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(lstat_of(victim_dir / "dir").st_mode & 07777, 0755u) << c.name;
        // Applies above all to the linked directory, where a followed link would create the key
        // file in the target.
        EXPECT_FALSE(exists(victim_dir / "dir/authorized_keys")) << c.name;
        // Whatever sits at ~/.ssh keeps its mode and owner.
        if (!S_ISLNK(lstat_of(h.ssh()).st_mode)) {
            // The planted directories were made with 0700 and the plain file with 0644. Links are
            // left out because their own mode bits say nothing about access.
            EXPECT_EQ(lstat_of(h.ssh()).st_mode & 07777, S_ISDIR(lstat_of(h.ssh()).st_mode) ? 0700u : 0644u) << c.name;
        }
    }

    // A link on the way to the home: nothing is created anywhere.
    Home h;
    ::symlink(h.account.home.c_str(), (h.dir / "homelink").c_str());
    Account through_link = h.account;
    through_link.home = h.dir / "homelink";
    // The exact message is left open; what matters is the refusal, and that the real home behind
    // the link stays empty.
    EXPECT_NE(install_outcome(KEY, through_link, false), "ok");
    EXPECT_FALSE(exists(h.ssh()));
}

TEST(InstallAuthorizedKey, WithoutRootOwnersStayThoseOfTheRunningUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    ::mkdir((dir / "home").c_str(), 0755);
    // The home belongs to the user the test is about to become, so that user can create entries in
    // it. The account below keeps different ids, which makes a change of owner impossible during
    // the install.
    ASSERT_EQ(::chown((dir / "home").c_str(), NOBODY, NOBODY), 0);
    Account account{"alice", TEST_UID, TEST_GID, dir / "home"};
    // Effective ids only (glibc applies them to every thread), so the test can return to root.
    ASSERT_EQ(::setresgid(-1, NOBODY, -1), 0);
    // The group was changed first, because a process that has given up its effective root id may
    // no longer choose its group freely. Passing -1 leaves the real and saved ids at 0, which is
    // what allows the return.
    ASSERT_EQ(::setresuid(-1, NOBODY, -1), 0);
    std::string result = install_outcome(KEY, account, false);
    // The user id comes back first, since root is needed to restore the group. The install result
    // is checked after both, so a failed expectation is reported with root restored.
    ASSERT_EQ(::setresuid(-1, 0, -1), 0);
    ASSERT_EQ(::setresgid(-1, 0, -1), 0);
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(read_file(dir / "home/.ssh/authorized_keys"), KEY + "\n");
    expect_keygen_reads_every_line(dir / "home/.ssh/authorized_keys");
    // The account names TEST_UID, yet the files stay with the running user: an owner that cannot
    // be changed is no error here.
    EXPECT_EQ(lstat_of(dir / "home/.ssh").st_uid, NOBODY);
    EXPECT_EQ(lstat_of(dir / "home/.ssh/authorized_keys").st_uid, NOBODY);
    EXPECT_EQ(lstat_of(dir / "home/.ssh/authorized_keys").st_mode & 07777, 0600u);
}

TEST(HoldsUsableKey, Table)
{
    struct Case {
        std::string text;
        bool usable;
    };
    // A line counts when an algorithm is followed by a payload, with or without options before it;
    // the bare name "ssh-ed25519" is not enough. The check is wider than parse_authorized_key,
    // which refuses the ssh-rsa line that counts here.
    std::vector<Case> cases = {
        {"", false},
        {"\n   \n", false},
        {"# ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI comment\n", false},
        {"ssh-ed25519\n", false},
        {"garbage line\n", false},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI\n", true},
        {"# old\n\nfrom=\"10.0.0.1\",no-pty rsa-sha2-512 AAAAB3 me@host", true},
        // sshd takes RSA keys written as ssh-rsa; they must count, or root would lose its way in.
        {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ provider\n", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ak::holds_usable_key(c.text), c.usable) << testing::PrintToString(c.text);
}
