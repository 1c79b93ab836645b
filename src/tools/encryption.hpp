#pragma once
// Field encryption for stored secrets. A blob is the standard padded base64 of: the format
// version byte, a fresh 12-byte nonce, then the AES-256-GCM ciphertext of the text with its
// 16-byte tag. The key is never stored: every call derives it with Argon2id from this host's
// machine identity and the caller's salt, so a blob opens only on the host that wrote it.
//
// Every operation here is blocking (one key derivation costs about a quarter of a second and
// 64 MiB); asynchronous callers use the _async forms, which run on the blocking pool.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"

namespace zerun_server::tools::encryption {

inline constexpr std::uint8_t ENCRYPTION_FORMAT_VERSION = 1;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t MAX_SALT_LEN = 48;

inline constexpr const char* DBUS_MACHINE_ID_PATH = "/var/lib/dbus/machine-id";
inline constexpr const char* ETC_MACHINE_ID_PATH = "/etc/machine-id";

// Where the machine identity is read from: the first file, or the second when the first cannot
// be read. Only tests give other paths.
struct MachineIdPaths {
    std::string primary = DBUS_MACHINE_ID_PATH;
    std::string fallback = ETC_MACHINE_ID_PATH;
};

// A derived key; its bytes are wiped when it goes out of scope.
class Key {
public:
    Key() = default;
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    std::array<unsigned char, KEY_LEN>& bytes() { return bytes_; }
    const std::array<unsigned char, KEY_LEN>& bytes() const { return bytes_; }

private:
    std::array<unsigned char, KEY_LEN> bytes_{};
};

// Fresh bytes from the operating system's random source.
void fill_random(unsigned char* out, std::size_t len);
// Overwrites memory that held a secret; the compiler may not leave the writes out.
void wipe(void* data, std::size_t len);

// The salt is raw bytes (any byte values); 8 to 48 of them are accepted.
std::string encrypt_string(std::string_view plaintext, std::string_view salt,
                           const MachineIdPaths& paths = {});
std::string decrypt_string(std::string_view blob, std::string_view salt,
                           const MachineIdPaths& paths = {});

runtime::Task<std::string> encrypt_string_async(std::string plaintext, std::string salt,
                                                MachineIdPaths paths = {});
runtime::Task<std::string> decrypt_string_async(std::string blob, std::string salt,
                                                MachineIdPaths paths = {});

// Argon2id (version 0x13, 65536 KiB, 3 passes, 1 lane) of the identity under the salt.
void derive_key(std::string_view machine_id, std::string_view salt, Key& out);
// How many derivations this process has started since it began (benchmarks and tests read it to
// see what the credential cache saves; nothing else depends on it).
std::uint64_t key_derivation_count();

// The trimmed machine identity, or the read error of the fallback file.
std::string read_machine_id(const MachineIdPaths& paths = {});
// One file read whole as UTF-8 (following symbolic links), trimmed of white space.
std::string read_trimmed_file(const std::string& path);

// Logs a cipher failure and gives the error decrypt_string reports for it.
Error log_decryption_failure(std::string_view cipher_failure);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: only the standard alphabet, no white space, padding required and canonical,
// unused trailing bits zero. Anything else throws an Error naming the fault.
std::string base64_decode(std::string_view text);

} // namespace zerun_server::tools::encryption
