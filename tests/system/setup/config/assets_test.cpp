// The program assets step: the gpg colon listing and armour checks as tables, and inside the
// sandbox the directory tree with its modes whatever the umask, the managed-files list replaced
// whole (never through a link), and the signing key trusted by the fingerprint of the packaged
// file itself, not by a user id that another key in the keyring can carry too.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/config/assets.hpp"

#include "inside.hpp"
#include "scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::assets;
using zerun_server::runtime::block_on;
namespace fs = std::filesystem;

namespace {

struct Stat {
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

Stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

} // namespace

TEST(GpgFingerprint, FirstUsableFprRecord)
{
    struct Case {
        std::string listing;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"fpr:::::::::ABCDEF:\n", "ABCDEF"},
        {"pub:u:255:22:KEYID:1:::u:::scESC::::::23::0:\nfpr:::::::::F1:\nsub:::\nfpr:::::::::F2:\n", "F1"},
        {"fpr:::::::::\nfpr:::::::::LATER:\n", "LATER"},                // empty field 10 passed over
        {"fpr:x:y\nfpr:::::::::LATER:\n", std::nullopt},                 // too short: the search ends
        {"fpr:::::::::TAIL", "TAIL"},                                    // no tenth ":" and no line feed
        {"pub:::\r\nfpr:::::::::CRLF:\r\n", "CRLF"},
        {"pub:::\nuid:::\n", std::nullopt},
        {"", std::nullopt},
        {"xfpr:::::::::NO:\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_gpg_fingerprint(c.listing), c.expected) << c.listing;
}

TEST(ArmoredPublicKey, HeaderAndTailRequired)
{
    const std::string head = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
    const std::string tail = "-----END PGP PUBLIC KEY BLOCK-----";
    EXPECT_TRUE(is_armored_public_key(head + "\n\nmQINBF\n" + tail));
    EXPECT_TRUE(is_armored_public_key("\n  \t" + head + "\n" + tail + "\n\n "));
    EXPECT_FALSE(is_armored_public_key(head));
    EXPECT_FALSE(is_armored_public_key("-----BEGIN PGP PRIVATE KEY BLOCK-----\nx\n-----END PGP PRIVATE KEY BLOCK-----"));
    EXPECT_FALSE(is_armored_public_key("just text"));
    EXPECT_FALSE(is_armored_public_key("-----begin pgp public key block-----\n" + tail));
}

namespace {

const std::string PACKAGED_LIST = "/usr/share/zerun/assets/config/zerun.cfg";

// A fresh key pair "Zerun-Server" made in its own home, its public half as the packaged key, and a
// decoy whose user id also contains "Zerun-Server", already in setup's keyring when the step runs.
void prepare_keys()
{
    setup_test::fake_systemctl();
    auto r = zerun_test::run_host(
        "set -e; mkdir -p /usr/share/zerun/assets/keys /usr/share/zerun/assets/config\n"
        "for h in /tmp/maker /tmp/decoy /tmp/setup-gnupg; do mkdir -m 700 -p $h; done\n"
        "GNUPGHOME=/tmp/decoy gpg -q --batch --passphrase '' --quick-gen-key 'Zerun-Server Decoy' ed25519 sign never\n"
        "GNUPGHOME=/tmp/decoy gpg -q --batch --export 'Zerun-Server Decoy' | GNUPGHOME=/tmp/setup-gnupg gpg -q --batch --import\n"
        "GNUPGHOME=/tmp/maker gpg -q --batch --passphrase '' --quick-gen-key 'Zerun-Server' ed25519 sign never\n"
        "GNUPGHOME=/tmp/maker gpg -q --batch --armor --export 'Zerun-Server' > /tmp/key.asc\n"
        "{ printf '\\n  \\n'; cat /tmp/key.asc; printf '\\n\\n'; } > /usr/share/zerun/assets/keys/Zerun-Server_public.asc\n"
        "GNUPGHOME=/tmp/maker gpg --batch --with-colons --fingerprint 'Zerun-Server' | awk -F: '$1==\"fpr\"{print $10; exit}' > /tmp/maker.fpr\n"
        "GNUPGHOME=/tmp/decoy gpg --batch --with-colons --fingerprint 'Zerun-Server' | awk -F: '$1==\"fpr\"{print $10; exit}' > /tmp/decoy.fpr\n"
        "printf 'list line 1\\nlist line 2\\n' > " + PACKAGED_LIST + "\n"
        "mkdir -p /srv/zerun/tmp /srv/zerun/data && chmod 0755 /srv/zerun/tmp && chown 1000:1000 /srv/zerun/data\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ::setenv("GNUPGHOME", "/tmp/setup-gnupg", 1);
}

struct Services {
    std::vector<std::string> calls;
    AssetServices services()
    {
        AssetServices s;
        s.credentials_available = [](std::string_view) { return false; };
        s.download_file_with_login = [this](std::string address, std::string target) -> runtime::Task<void> {
            calls.push_back("download " + address);
            setup_test::spit(target, "downloaded\n");
            co_return;
        };
        s.sync_packaged_assets = [this](bool quiet) -> runtime::Task<void> {
            calls.push_back(quiet ? "sync quiet" : "sync");
            co_return;
        };
        s.run_update = [this](bool) -> runtime::Task<void> {
            calls.push_back("update");
            co_return;
        };
        s.manager_base_url = "https://manager.invalid";
        return s;
    }
};

} // namespace

ZERUN_SANDBOX_TEST(AssetsSandbox, TreeListAndKeyTrustedByItsOwnFingerprint, .overlay_usr = true, .prepare = prepare_keys)
{
    const std::string list(MANAGER_CONFIG_PATH);
    fs::create_directories("/etc/zerun");
    setup_test::spit(list, "other content\n");
    const std::string packaged_key = setup_test::slurp(std::string(PACKAGED_KEY_PATH));
    fs::remove_all("/etc/zerun");
    ::umask(077);  // the modes must not depend on it
    Services fake;
    ASSERT_EQ(zerun_test::outcome_of([&] { block_on(prepare_assets(fake.services())); }), "ok");
    ::umask(022);

    EXPECT_EQ(fake.calls, std::vector<std::string>{"sync quiet"});
    const auto group = zerun_test::run_host("getent group zerun | cut -d: -f3");
    ASSERT_EQ(group.status, 0);
    const std::uint32_t gid = static_cast<std::uint32_t>(std::stoul(group.out));
    for (const AssetDirectory& row : ASSET_DIRECTORIES) {
        const Stat st = stat_of(std::string(row.path));
        EXPECT_EQ(st.mode, row.mode) << row.path;
        if (row.group_owned) {
            EXPECT_EQ(st.gid, gid) << row.path;
        }
    }
    EXPECT_EQ(stat_of("/srv/zerun/tmp").mode, 01777u);
    EXPECT_EQ(stat_of("/srv/zerun/log").mode, 01777u);
    EXPECT_EQ(stat_of("/srv/zerun/data").uid, 1000u);  // the owner user stays
    EXPECT_EQ(stat_of("/etc/zerun").mode, 0755u);
    EXPECT_EQ(stat_of("/srv/zerun/keys/gpg").mode, 0755u);

    EXPECT_EQ(setup_test::slurp(list), setup_test::slurp(PACKAGED_LIST));
    EXPECT_EQ(stat_of(list).mode, 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator("/etc/zerun"), fs::directory_iterator{}), 1);

    // The packaged key, white space and all; trust for its own fingerprint only.
    EXPECT_EQ(setup_test::slurp(std::string(INSTALLED_KEY_PATH)), packaged_key);
    EXPECT_EQ(stat_of(std::string(INSTALLED_KEY_PATH)).mode, 0644u);
    const std::string maker = zerun_test::run_host("tr -d '\\n' < /tmp/maker.fpr").out;
    const std::string decoy = zerun_test::run_host("tr -d '\\n' < /tmp/decoy.fpr").out;
    ASSERT_EQ(maker.size(), 40u);
    const std::string trust = zerun_test::run_host("GNUPGHOME=/tmp/setup-gnupg gpg --export-ownertrust").out;
    EXPECT_NE(trust.find(maker + ":6:"), std::string::npos) << trust;
    EXPECT_EQ(trust.find(decoy), std::string::npos) << trust;

    // A link at the list's place: refused, its target untouched, nothing else written there.
    setup_test::spit("/tmp/elsewhere", "keep\n");
    fs::remove(list);
    fs::create_symlink("/tmp/elsewhere", list);
    EXPECT_EQ(zerun_test::outcome_of([&] { block_on(install_manager_config(fake.services())); }).find(
                  "Failed to open /etc/zerun/zerun.cfg"),
              0u);
    EXPECT_EQ(setup_test::slurp("/tmp/elsewhere"), "keep\n");
    EXPECT_TRUE(fs::is_symlink(list));

    // A private key packaged by mistake: nothing is imported and the installed key stays.
    setup_test::spit(std::string(PACKAGED_KEY_PATH),
                     "-----BEGIN PGP PRIVATE KEY BLOCK-----\nx\n-----END PGP PRIVATE KEY BLOCK-----\n");
    EXPECT_EQ(zerun_test::outcome_of([] { block_on(trust_encryption_key()); }),
              "Packaged Zerun encryption key is not a valid ASCII armored public key");
    EXPECT_EQ(setup_test::slurp(std::string(INSTALLED_KEY_PATH)), packaged_key);
}

ZERUN_SANDBOX_TEST(AssetsSandbox, WithALoginTheListIsDownloadedAndTheUpdateRuns, .overlay_usr = true,
                   .prepare = prepare_keys)
{
    Services fake;
    AssetServices s = fake.services();
    s.credentials_available = [](std::string_view entry) { return entry == "legacy_manager"; };
    ASSERT_EQ(zerun_test::outcome_of([&] { block_on(prepare_assets(s)); }), "ok");
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"download https://manager.invalid/Parts/Manager/zerun.cfg", "update"}));
    EXPECT_EQ(setup_test::slurp(std::string(MANAGER_CONFIG_PATH)), "downloaded\n");
    EXPECT_EQ(stat_of(std::string(MANAGER_CONFIG_PATH)).mode, 0644u);

    // A failed download ends the step before the program files and the key.
    Services failing;
    AssetServices f = failing.services();
    f.credentials_available = s.credentials_available;
    f.download_file_with_login = [](std::string, std::string) -> runtime::Task<void> {
        throw Error("connection refused");
        co_return;
    };
    EXPECT_EQ(zerun_test::outcome_of([&] { block_on(prepare_assets(f)); }),
              "Failed to download zerun.cfg / Failed to download https://manager.invalid/Parts/Manager/zerun.cfg / "
              "connection refused");
    EXPECT_TRUE(failing.calls.empty());
}
