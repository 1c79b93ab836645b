#pragma once
// The stored logins for the management server: /etc/zerun/credentials.json holds named entries
// whose user name and password are encrypted with the host-bound field encryption (one fresh salt
// per entry and write). Lookups decrypt on every call, except while an update run has switched the
// process-wide cache on; the cache notices a changed file through its metadata fingerprint.
//
// Everything here blocks (each decryption derives a key with Argon2id); asynchronous callers run
// these functions on the blocking pool.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zerun_server::manager::credentials {

inline constexpr std::string_view TARGET = "zerun_server::manager::credentials";
inline constexpr const char* CREDENTIALS_PATH = "/etc/zerun/credentials.json";
inline constexpr const char* CREDENTIALS_GROUP = "zerun";
inline constexpr unsigned CREDENTIALS_MODE = 0640;
inline constexpr std::size_t SALT_LEN = 16;
// The entry of the management-server login.
inline constexpr std::string_view LEGACY_MANAGER = "legacy_manager";
// How deep the reader lets arrays and objects nest.
inline constexpr unsigned JSON_DEPTH_LIMIT = 128;

// One login as stored: both fields are encrypted blobs under the same salt (base64 of 16 bytes).
struct StoredCredential {
    std::string username;
    std::string password;
    std::string salt;
    bool operator==(const StoredCredential&) const = default;
};

// The whole file; entries ordered by the byte values of their names.
struct CredentialsFile {
    std::map<std::string, StoredCredential> entries;
    bool operator==(const CredentialsFile&) const = default;
};

// A decrypted login. Its texts are wiped when it goes out of scope.
struct Credentials {
    std::string username;
    std::string password;
    Credentials() = default;
    Credentials(std::string u, std::string p) : username(std::move(u)), password(std::move(p)) {}
    Credentials(const Credentials&) = default;
    Credentials(Credentials&&) noexcept = default;
    Credentials& operator=(const Credentials&) = default;
    Credentials& operator=(Credentials&&) noexcept = default;
    ~Credentials();
};

// Stores (or replaces) the entry `name` with a fresh salt. The file is replaced atomically (a
// temporary file beside it, mode 0640, group zerun, flushed, renamed over it), so a failed write
// leaves the previous file as it was.
void set_credentials(std::string_view name, std::string_view username, std::string_view password);
// Removes the entry; a name that is not stored is no error and writes nothing. Removing the last
// entry deletes the file.
void clear_credentials(std::string_view name);

// The decrypted login of `name`, from the cache while it is switched on.
Credentials get_credential(std::string_view name);
// get_credential of "legacy_manager", with the hint to store it when that fails.
Credentials legacy_manager_login();
// Whether the login of `name` can be read and decrypted. Never fails: a missing file (or a link
// in its place) is a plain false; a file that exists but does not give the login logs a warning.
bool credentials_available(std::string_view name);

void enable_credential_cache();
void disable_credential_cache();

// Switches the cache on for its lifetime: the update run holds one, so every way out of the run
// (its end, a failure, the run being abandoned) switches the cache off again.
class CredentialCacheGuard {
public:
    CredentialCacheGuard() { enable_credential_cache(); }
    ~CredentialCacheGuard() { disable_credential_cache(); }
    CredentialCacheGuard(const CredentialCacheGuard&) = delete;
    CredentialCacheGuard& operator=(const CredentialCacheGuard&) = delete;
};

// ---- building blocks, exposed for tests --------------------------------------------------------

// Decrypts one entry of a read file ("No credentials stored for {}" when absent).
Credentials load_credential(std::string_view name);
// The file as stored, an empty one when it does not exist.
CredentialsFile read_credentials_file();
void write_credentials_file(const CredentialsFile& file);

// The strict reader: unknown keys are ignored, a repeated field is an error, a repeated entry name
// keeps its later value, records may also be arrays of their fields; errors end with the line and
// column where they were found.
CredentialsFile parse_credentials_json(std::string_view bytes);
// The written form: two-space indentation, no final line feed ("Failed to serialize credentials"
// for names or fields that are not UTF-8).
std::string format_credentials_json(const CredentialsFile& file);

// What the cache compares to notice a changed file: none when there was no file.
struct Fingerprint {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    bool operator==(const Fingerprint&) const = default;
};
std::optional<Fingerprint> credentials_fingerprint();

// Whether the cache is switched on (tests).
bool credential_cache_enabled();

} // namespace zerun_server::manager::credentials
