/*
 * Exercises strict base64 and the encryption of strings under a key derived from a machine
 * identity and a salt. Each encryption test points the calls at machine-id files in its own
 * temporary directory, so the host's real identity plays no part. A blob is the base64 form of a
 * version byte, a nonce, the ciphertext and a tag. Decryption checks encoding, length and version
 * first, then reads the identity and derives the key, and tests for UTF-8 only after
 * authentication. The malformed-blob cases depend on that order, and captured log records are
 * checked along with the error texts.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/helpers.hpp"
#include "support/capture.hpp"
#include "tools/encryption.hpp"

using zerun_test::error_of;

namespace enc = zerun_server::tools::encryption;
using zerun_server::Error;
using zerun_server::log::Level;

namespace {

constexpr const char* TARGET = "zerun_server::tools::encryption";
// Sixteen bytes, well inside the accepted range of 8 to 48 that the last test probes.
const std::string SALT = "0123456789abcdef";

// A temporary directory holding the two machine-id files of one test.
class MachineIds {
public:
    // Only the directory is created here. A test that sets neither file therefore sees both as
    // missing, which several tests rely on.
    MachineIds()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zerun-enc-XXXXXX";
        dir_ = mkdtemp(tmpl);
        paths_.primary = dir_ + "/dbus-machine-id";
        paths_.fallback = dir_ + "/etc-machine-id";
    }
    ~MachineIds() { std::filesystem::remove_all(dir_); }
    void set_primary(const std::string& content) { write(paths_.primary, content); }
    void set_fallback(const std::string& content) { write(paths_.fallback, content); }
    const enc::MachineIdPaths& paths() const { return paths_; }

private:
    static void write(const std::string& path, const std::string& content)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before any call under test reads the file.
        std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
    }
    std::string dir_;
    enc::MachineIdPaths paths_;
};

// High half first: the byte 0x4a becomes "4a". The unsigned element type keeps both table indexes
// within 0 to 15.
std::string hex(const unsigned char* p, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

} // namespace

TEST(Base64, StandardVectorsAndStrictRefusals)
{
    // The last two entries bring in "/" and "+", the symbols in which the standard and URL-safe
    // alphabets differ. The one holding a zero byte needs its explicit length.
    const std::pair<std::string, std::string> good[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"}, {"\xfb\xef", "++8="},
    };
    for (const auto& [bytes, text] : good) {
        EXPECT_EQ(enc::base64_encode(bytes), text);
        EXPECT_EQ(enc::base64_decode(text), bytes) << text;
    }
    const char* bad[] = {
        "Zg",         // padding missing
        "Zg=",        // padding short
        "Zm8",        // padding missing after three symbols
        "Zh==",       // trailing bits not zero
        "Zm9=",       // trailing bits not zero after three symbols
        "Zm9v\n",     // white space
        " Zm9v",      // white space in front
        "Zm 9v",      // white space inside
        "Zm=v",       // padding inside a quad
        "Zg==Zg==",   // padding before the end
        "Z===",       // three pad symbols
        "====",       // padding only
        "Zm9vYmFy=",  // a stray pad symbol
        "Zm-v",       // URL-safe alphabet
        "Zm_v",
        "Z",          // one symbol
    };
    for (const char* text : bad)
        EXPECT_THROW(enc::base64_decode(text), Error) << '"' << text << '"';
    // "h" has the value 33, binary 100001. One output byte uses just its top two bits, so the low
    // four must be zero and are not. The message gives the character code, 104, and its offset.
    EXPECT_EQ(error_of([] { enc::base64_decode("Zh=="); }).message(), "Invalid last symbol 104, offset 1.");
    EXPECT_EQ(error_of([] { enc::base64_decode("Zm 9"); }).message(), "Invalid symbol 32, offset 2.");
}

TEST(Encryption, KeyAndBlobsMatchKnownAnswers)
{
    // The key of an independent Argon2id implementation, with the identity read through a
    // missing primary file, the fallback and its trailing line feed.
    MachineIds ids;
    ids.set_fallback("abc\n");
    enc::Key key;
    enc::derive_key(enc::read_machine_id(ids.paths()), SALT, key);
    // A fixed answer notices a change of the derivation settings, which a round trip would miss
    // because both directions would change together. Such a change would make stored blobs
    // undecryptable.
    EXPECT_EQ(hex(key.bytes().data(), key.bytes().size()),
              "4ac522075981d22cce26d5aaae344b9b37a3a7e4f1929f52d6f9a199fbb812e8");

    zerun_test::LogCapture logs;
    EXPECT_EQ(enc::decrypt_string("AQABAgMEBQYHCAkKCwyFRc11fInhXhT3F6w0FD8cy60oKA==", SALT, ids.paths()), "admin");
    // An empty text still produces a full blob of 29 bytes, so the tag is verified even when there
    // is nothing to decrypt.
    EXPECT_EQ(enc::decrypt_string("AQABAgMEBQYHCAkKC8e5Iy4hlBWu7srLGHC5WrY=", SALT, ids.paths()), "");
    EXPECT_TRUE(logs->contains(Level::debug, TARGET, "Starting decryption process."));
    EXPECT_TRUE(logs->contains(Level::debug, TARGET, "Decryption successful."));
}

TEST(Encryption, MalformedBlobsFailBeforeAnyKeyIsDerived)
{
    // No machine-id file exists: each case must fail before the identity is read.
    MachineIds ids;
    // The version 0 blob decodes to 15 bytes, enough to pass the length test, so it is the version
    // check that refuses it. "AQID" decodes to 3 bytes and fails on length.
    struct Case {
        const char* blob;
        const char* message;
        const char* record; // error record, or nullptr for none
    } cases[] = {
        {"AQABAgMEBQYHCAkKC8e5Iy4hlBWu7srLGHC5WrZ=", "Base64 decoding failed", nullptr},
        {"AQABAgMEBQYHCAkKC8e5Iy4hlBWu7srLGHC5WrY", "Base64 decoding failed", nullptr},
        {"AQABAgMEBQYHCAkKC8e5Iy4hlBWu7srLGHC5WrY=\n", "Base64 decoding failed", nullptr},
        {"AgABAgMEBQYHCAkKCwyFRc11fInhXhT3F6w0FD8cy60oKA==", "Unsupported data format version",
         "Unsupported data format version: 2"},
        {"AAABAgMEBQYHCAkKCwyF", "Unsupported data format version", "Unsupported data format version: 0"},
        {"AQID", "Invalid encrypted data: insufficient length",
         "Decoded data is too short to contain a valid version and nonce."},
        {"", "Invalid encrypted data: insufficient length",
         "Decoded data is too short to contain a valid version and nonce."},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the records of earlier cases out of the checks below.
        zerun_test::LogCapture logs;
        Error e = error_of([&] { enc::decrypt_string(c.blob, SALT, ids.paths()); });
        EXPECT_EQ(e.message(), c.message) << c.blob;
        if (c.record) {
            EXPECT_TRUE(logs->contains(Level::error, TARGET, c.record)) << c.blob;
        } else {
            // Base64 failures may leave other records, but none at error level.
            for (const auto& r : logs->records())
                EXPECT_NE(r.level, Level::error) << c.blob << ": " << r.message;
        }
    }
    EXPECT_EQ(error_of([&] { enc::decrypt_string("AQABAgMEBQYHCAkKC8e5Iy4hlBWu7srLGHC5WrY", SALT, ids.paths()); })
                  .causes()
                  .size(),
              1u);
}

TEST(Encryption, RoundTripWithFreshNonces)
{
    MachineIds ids;
    ids.set_primary("4f0c9d0e1a2b4c5d8e9f00112233aabb\n");
    ids.set_fallback("some other identity\n");
    const std::string text = "pässwörd with : and \xe2\x9c\x93";
    zerun_test::LogCapture logs;
    std::string a = enc::encrypt_string(text, SALT, ids.paths());
    std::string b = zerun_server::runtime::block_on(enc::encrypt_string_async(text, SALT, ids.paths()));
    // The inputs are identical, so the difference comes from the nonce drawn for each call.
    EXPECT_NE(a, b);
    // 29 = 1 version byte + 12 nonce bytes + 16 tag bytes. The ciphertext is as long as the text.
    EXPECT_EQ(enc::base64_decode(a).size(), 29 + text.size());
    EXPECT_EQ(enc::base64_decode(a)[0], '\x01');
    EXPECT_EQ(enc::decrypt_string(a, SALT, ids.paths()), text);
    EXPECT_EQ(zerun_server::runtime::block_on(enc::decrypt_string_async(b, SALT, ids.paths())), text);
    EXPECT_TRUE(logs->contains(Level::debug, TARGET, "Starting encryption process."));
    EXPECT_TRUE(logs->contains(Level::debug, TARGET, "Encryption successful."));
    // No record carries the secret or the identity.
    for (const auto& r : logs->records()) {
        EXPECT_EQ(r.message.find("pässwörd"), std::string::npos);
        EXPECT_EQ(r.message.find("4f0c9d0e"), std::string::npos);
    }

    // The same blob under another salt, another identity, or with one bit flipped.
    logs->clear();
    // Wrong salt, wrong identity and altered data all end in the same message, so a caller can't
    // tell them apart.
    EXPECT_EQ(error_of([&] { enc::decrypt_string(a, "0123456789abcdeX", ids.paths()); }).message(),
              "Decryption failed: Error");
    EXPECT_TRUE(logs->contains(Level::error, TARGET, "Decryption failed: Error"));
    MachineIds cloned;
    // Differs from the identity above in its last character only.
    cloned.set_fallback("4f0c9d0e1a2b4c5d8e9f00112233aabc");
    EXPECT_EQ(error_of([&] { enc::decrypt_string(a, SALT, cloned.paths()); }).message(),
              "Decryption failed: Error");
    std::string raw = enc::base64_decode(a);
    // Version and nonce take bytes 0 to 12, so byte 20 lies in the ciphertext.
    raw[20] ^= 1;
    EXPECT_EQ(error_of([&] { enc::decrypt_string(enc::base64_encode(raw), SALT, ids.paths()); }).message(),
              "Decryption failed: Error");
    // 13 to 28 bytes pass the length test but cannot hold a tag.
    EXPECT_EQ(error_of([&] { enc::decrypt_string(enc::base64_encode(raw.substr(0, 20)), SALT, ids.paths()); })
                  .message(),
              "Decryption failed: Error");

    // Bytes that are not UTF-8 survive encryption but are refused when decrypted.
    std::string not_utf8 = enc::encrypt_string("ok\xff", SALT, ids.paths());
    // The key and tag are right here, so decryption itself succeeds and the refusal comes from the
    // later text check.
    Error e = error_of([&] { enc::decrypt_string(not_utf8, SALT, ids.paths()); });
    EXPECT_EQ(e.message(), "Decrypted data is not valid UTF-8");
    EXPECT_EQ(e.causes().size(), 1u);
}

TEST(Encryption, MachineIdentityAndSaltChecks)
{
    MachineIds none;
    Error missing = error_of([&] { enc::encrypt_string("x", SALT, none.paths()); });
    EXPECT_EQ(missing.message(), "Failed to get machine UID");
    ASSERT_EQ(missing.causes().size(), 1u);
    EXPECT_EQ(missing.causes()[0], "Failed to get machine UID: No such file or directory (os error 2)");
    // The blob is well formed, so decryption gets past the format checks and reaches the missing
    // identity.
    EXPECT_EQ(error_of([&] { enc::decrypt_string("AQABAgMEBQYHCAkKC8e5Iy4hlBWu7srLGHC5WrY=", SALT, none.paths()); })
                  .message(),
              "Failed to get machine UID");

    MachineIds blank;
    blank.set_primary(" \n\t\xe2\x80\x83\n"); // white space only, an em space among it
    // A file that can be read but trims to nothing gets a different message from a missing one.
    EXPECT_EQ(error_of([&] { enc::encrypt_string("x", SALT, blank.paths()); }).message(), "Hardware ID is empty");

    MachineIds bad_utf8;
    bad_utf8.set_primary("ab\xff\n");
    bad_utf8.set_fallback("abc\n");
    EXPECT_EQ(enc::read_machine_id(bad_utf8.paths()), "abc"); // the unreadable primary falls back

    MachineIds ids;
    ids.set_primary("abc\n");
    // One byte below the minimum of 8. The empty salt below gets the same answer.
    EXPECT_EQ(error_of([&] { enc::encrypt_string("x", std::string(7, 's'), ids.paths()); }).message(),
              "Argon2id key derivation failed: Salt is too short");
    EXPECT_EQ(error_of([&] { enc::encrypt_string("x", "", ids.paths()); }).message(),
              "Argon2id key derivation failed: Salt is too short");
    // One byte above the maximum of 48. rfind with position 0 tests for a prefix, so the rest of
    // the text is left open.
    EXPECT_EQ(error_of([&] { enc::encrypt_string("x", std::string(49, 's'), ids.paths()); }).message().rfind(
                  "Salt encoding failed: ", 0),
              0u);
    // The two limits themselves are accepted, with any byte values.
    std::string salt8("\x00\x01\x02\xff\xfe\x00\x10\x80", 8);
    std::string salt48(48, '\0');
    for (const std::string& salt : {salt8, salt48}) {
        enc::Key key;
        // Called directly with an identity, so no machine-id file is needed.
        EXPECT_NO_THROW(enc::derive_key("abc", salt, key)) << salt.size();
    }
}
