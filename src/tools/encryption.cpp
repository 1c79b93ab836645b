/*
 * Turns a string into a base64 blob that carries its own format version and nonce, and turns such
 * a blob back into the string. Encryption reads the machine identity, derives a key from it and
 * the salt, seals the text with AES-256-GCM and encodes the result. Decryption runs the other way,
 * and checks the encoding and the version before it pays for the key derivation. The cipher
 * functions are reached through a table of pointers that is filled on first use and then shared,
 * and the only other shared state is a counter of derivations. Both directions must agree on the
 * Argon2 parameters, the blob layout and the exact identity text, or the tag check fails.
 */
#include "tools/encryption.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <argon2.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "log.hpp"
#include "tools/files/io.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::encryption {

namespace {

constexpr const char* TARGET = "zerun_server::tools::encryption";

// These three values feed the key: changing one gives another key for the same identity and salt,
// and blobs already stored would no longer open.
constexpr std::uint32_t ARGON2_PASSES = 3;
constexpr std::uint32_t ARGON2_MEMORY_KIB = 65536;
constexpr std::uint32_t ARGON2_LANES = 1;

// Offset of the ciphertext: 1 + 12 = 13. An encrypted empty text is therefore 13 + 16 = 29 bytes
// before base64.
constexpr std::size_t HEADER_LEN = 1 + NONCE_LEN;

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for an alphabet symbol, -1 for anything else ("=" included).
constexpr std::array<signed char, 256> make_decode_table()
{
    std::array<signed char, 256> t{};
    // Zero cannot mark an invalid symbol, because it is the value of "A".
    for (auto& v : t)
        v = -1;
    // The bound is 64 and not the array size: the literal's terminating zero is element 64 and
    // must stay invalid.
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto DECODE = make_decode_table();

// The cipher comes from the system's libcrypto, loaded at the first encryption or decryption:
// linked in, its tables (a third of a megabyte of pointers, relocated at every start) and its
// start-up code would cost every command of the program, most of which never encrypt anything.
#define ZERUN_CRYPTO_FUNCTIONS(X)                                                                      \
    X(EVP_CIPHER_CTX_new)                                                                              \
    X(EVP_CIPHER_CTX_free)                                                                             \
    X(EVP_CIPHER_CTX_ctrl)                                                                             \
    X(EVP_aes_256_gcm)                                                                                 \
    X(EVP_EncryptInit_ex)                                                                              \
    X(EVP_EncryptUpdate)                                                                               \
    X(EVP_EncryptFinal_ex)                                                                             \
    X(EVP_DecryptInit_ex)                                                                              \
    X(EVP_DecryptUpdate)                                                                               \
    X(EVP_DecryptFinal_ex)

// Holds one pointer for each function in the list, typed from the OpenSSL header. decltype does
// not evaluate its operand, so naming the functions here creates no link-time dependency on
// libcrypto.
struct CryptoApi {
#define ZERUN_CRYPTO_SLOT(name) decltype(&::name) name = nullptr;
    ZERUN_CRYPTO_FUNCTIONS(ZERUN_CRYPTO_SLOT)
#undef ZERUN_CRYPTO_SLOT
};

// Resolves the whole list or throws, so a table that is returned has no null slot. The library
// handle is not closed, since the pointers lead into the loaded library.
CryptoApi load_crypto()
{
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a cipher call;
    // RTLD_LOCAL keeps the library's names from being used to resolve those of libraries loaded
    // later.
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror clears its message when read, so the result is kept instead of calling it twice.
        const char* why = ::dlerror();
        throw Error(fmt::format("Failed to load libcrypto: {}", why ? why : "unknown error"));
    }
    CryptoApi api;
    auto symbol = [lib](auto& slot, const char* name) {
        void* p = ::dlsym(lib, name);
        if (!p)
            throw Error(fmt::format("Failed to load libcrypto: no symbol {}", name));
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    };
// The slot and the looked-up name come from the same token, so a pointer cannot land in the wrong
// slot.
#define ZERUN_CRYPTO_LOAD(name) symbol(api.name, #name);
    ZERUN_CRYPTO_FUNCTIONS(ZERUN_CRYPTO_LOAD)
#undef ZERUN_CRYPTO_LOAD
    return api;
}

// Loaded once; a load that failed is tried again by the next call.
const CryptoApi& crypto()
{
    // Initialization of a local static is thread-safe: threads that arrive during the first load
    // wait for it and then share the table.
    static const CryptoApi api = load_crypto();
    return api;
}

// Owns one cipher context for one operation. The api member must stay declared before ctx, because
// members are initialized in that order and ctx is created through it. A failed allocation leaves
// ctx null, which both users test before the first cipher call; freeing null does nothing.
struct CipherCtx {
    const CryptoApi& api = crypto();
    EVP_CIPHER_CTX* ctx = api.EVP_CIPHER_CTX_new();
    ~CipherCtx() { api.EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

void fill_random(unsigned char* out, std::size_t len)
{
    // getrandom may deliver fewer bytes than asked, so the loop advances by what arrived until
    // nothing is left. A signal that interrupts the call is no failure, and a length of 0 returns
    // at once.
    while (len > 0) {
        ssize_t n = getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error::os(errno).context("Failed to read random bytes");
        }
        out += n;
        len -= static_cast<std::size_t>(n);
    }
}

void wipe(void* data, std::size_t len) { ::explicit_bzero(data, len); }

namespace {

// The identity, or the error both encryption operations report when it cannot be read.
std::string machine_id_for_cipher(const MachineIdPaths& paths)
{
    try {
        return read_machine_id(paths);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to get machine UID: {}", e)).context("Failed to get machine UID");
    }
}

// Besides suiting the C interfaces, unsigned bytes matter to base64_encode: a signed char of 0xFF
// would widen to a value with all its high bits set and spoil the shifts. The pointer is valid
// only as long as the viewed text.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

} // namespace

Key::~Key() { wipe(bytes_.data(), bytes_.size()); }

std::string read_trimmed_file(const std::string& path)
{
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw Error::os(errno);
    // Trimming is part of the key's definition: the identity file's closing newline would
    // otherwise enter the hash and give another key.
    return text::trim_unicode(files::io::read_text(fd.get()));
}

std::string read_machine_id(const MachineIdPaths& paths)
{
    try {
        // Invalid UTF-8 leads to the fallback just as a failed open does. An empty file counts as
        // read, so the fallback is not tried and derive_key rejects the empty identity.
        return read_trimmed_file(paths.primary);
    } catch (const Error&) {
        // The fallback's error is the one worth reporting: the first file is often absent.
    }
    return read_trimmed_file(paths.fallback);
}

namespace {
std::atomic<std::uint64_t> derivations{0};
} // namespace

std::uint64_t key_derivation_count()
{
    // Relaxed order is enough, as the number guards no other data.
    return derivations.load(std::memory_order_relaxed);
}

void derive_key(std::string_view machine_id, std::string_view salt, Key& out)
{
    // Trimming serves only this test; the hash below takes the identity as given. A blank identity
    // would leave the salt as the only thing that sets the key.
    if (text::trim_unicode(machine_id).empty())
        throw Error("Hardware ID is empty");
    // libargon2 itself accepts longer salts; the stored format allows at most 48 bytes.
    if (salt.size() > MAX_SALT_LEN)
        throw Error(fmt::format("Salt encoding failed: salt is longer than {} bytes", MAX_SALT_LEN));
    // A pointer that is never null, so an empty salt is judged by its length.
    static const char empty = 0;
    const char* salt_ptr = salt.empty() ? &empty : salt.data();
    // Counted before the hash runs, so a derivation that the library refuses is included, while
    // one stopped by the checks above is not.
    derivations.fetch_add(1, std::memory_order_relaxed);
    // The key is written straight into the caller's Key, which wipes it later. Argon2 also hashes
    // the requested output length, so another KEY_LEN would change all the bytes and not just cut
    // them off.
    int rc = argon2id_hash_raw(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, machine_id.data(),
                               machine_id.size(), salt_ptr, salt.size(), out.bytes().data(),
                               out.bytes().size());
    // Salts under 8 bytes end up here, refused by the library itself.
    if (rc != ARGON2_OK)
        throw Error(fmt::format("Argon2id key derivation failed: {}", argon2_error_message(rc)));
}

// Returns the error instead of throwing it, so the throw stays visible at the call. Both calls in
// decrypt_string pass the same word, so a blob too short for a tag and a failed tag check read
// alike.
Error log_decryption_failure(std::string_view cipher_failure)
{
    std::string text = fmt::format("Decryption failed: {}", cipher_failure);
    ZLOG_ERROR(TARGET, "{}", text);
    return Error(std::move(text));
}

std::string encrypt_string(std::string_view plaintext, std::string_view salt, const MachineIdPaths& paths)
{
    ZLOG_DEBUG(TARGET, "Starting encryption process.");
    std::string machine_id = machine_id_for_cipher(paths);
    Key key;
    derive_key(machine_id, salt, key);
    // The identity is the key's secret input and is not needed once the key exists.
    wipe(machine_id.data(), machine_id.size());

    // GCM ciphertext is as long as its plaintext, so the blob gets its final size at once. A
    // 5-byte text takes 13 + 5 + 16 = 34 bytes, which become 48 base64 characters.
    std::string blob(HEADER_LEN + plaintext.size() + TAG_LEN, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = ENCRYPTION_FORMAT_VERSION;
    // The same host and salt give the same key each time, so the nonce alone keeps two encryptions
    // apart; reusing one under the same key breaks GCM.
    fill_random(out + 1, NONCE_LEN);

    auto fail = [] {
        ZLOG_ERROR(TARGET, "Encryption failed: Error");
        return Error("Encryption failed: Error");
    };
    CipherCtx c;
    int len = 0;
    // The order is fixed: the context must know its cipher before the nonce length can be set, and
    // the nonce is read with that length. Null arguments in the second init keep the cipher
    // already chosen.
    if (!c.ctx || c.api.EVP_EncryptInit_ex(c.ctx, c.api.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        c.api.EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LEN), nullptr) != 1 ||
        c.api.EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes().data(), out + 1) != 1)
        throw fail();
    // OpenSSL takes lengths as int, so the size is tested before the cast. An empty text skips
    // this step and still gets a tag.
    if (!plaintext.empty() &&
        (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - 64 ||
         c.api.EVP_EncryptUpdate(c.ctx, out + HEADER_LEN, &len, bytes_of(plaintext),
                           static_cast<int>(plaintext.size())) != 1 ||
         static_cast<std::size_t>(len) != plaintext.size()))
        throw fail();
    int final_len = 0;
    // The tag exists only after the final step, which adds no bytes in GCM; the tag then goes
    // directly behind the ciphertext.
    if (c.api.EVP_EncryptFinal_ex(c.ctx, out + HEADER_LEN + plaintext.size(), &final_len) != 1 || final_len != 0 ||
        c.api.EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN),
                            out + HEADER_LEN + plaintext.size()) != 1)
        throw fail();
    ZLOG_DEBUG(TARGET, "Encryption successful.");
    return base64_encode(blob);
}

std::string decrypt_string(std::string_view blob, std::string_view salt, const MachineIdPaths& paths)
{
    ZLOG_DEBUG(TARGET, "Starting decryption process.");
    std::string data = with_context("Base64 decoding failed", [&] { return base64_decode(blob); });
    if (data.size() < HEADER_LEN) {
        ZLOG_ERROR(TARGET, "Decoded data is too short to contain a valid version and nonce.");
        throw Error("Invalid encrypted data: insufficient length");
    }
    auto version = static_cast<unsigned char>(data[0]);
    if (version != ENCRYPTION_FORMAT_VERSION) {
        ZLOG_ERROR(TARGET, "Unsupported data format version: {}", static_cast<unsigned>(version));
        throw Error("Unsupported data format version");
    }
    std::string machine_id = machine_id_for_cipher(paths);
    Key key;
    derive_key(machine_id, salt, key);
    wipe(machine_id.data(), machine_id.size());

    const auto* in = bytes_of(data);
    // Catches blobs of 13 to 28 bytes, which have a header but no room for a tag. Without it the
    // subtraction below would wrap around to a huge size.
    if (data.size() < HEADER_LEN + TAG_LEN)
        throw log_decryption_failure("Error");
    std::size_t n = data.size() - HEADER_LEN - TAG_LEN;
    std::string plain(n, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The tag is checked by the final step; SET_TAG wants a writable pointer.
    std::array<unsigned char, TAG_LEN> tag{};
    std::copy(in + HEADER_LEN + n, in + data.size(), tag.begin());
    CipherCtx c;
    int len = 0, final_len = 0;
    // The chain stops at the first failure. The expected tag must be set before the final call,
    // which compares it; until that call returns 1, the decrypted bytes are unverified.
    bool ok = c.ctx && c.api.EVP_DecryptInit_ex(c.ctx, c.api.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              c.api.EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LEN), nullptr) == 1 &&
              c.api.EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes().data(), in + 1) == 1 &&
              n <= static_cast<std::size_t>(INT32_MAX) - 64 &&
              (n == 0 || (c.api.EVP_DecryptUpdate(c.ctx, out, &len, in + HEADER_LEN, static_cast<int>(n)) == 1 &&
                          static_cast<std::size_t>(len) == n)) &&
              c.api.EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN), tag.data()) == 1 &&
              c.api.EVP_DecryptFinal_ex(c.ctx, out + n, &final_len) == 1;
    if (!ok) {
        // The buffer may already hold decrypted bytes that failed verification, so they are erased
        // before the error leaves.
        wipe(plain.data(), plain.size());
        throw log_decryption_failure("Error");
    }
    ZLOG_DEBUG(TARGET, "Decryption successful.");
    std::size_t bad = 0;
    // encrypt_string accepts arbitrary bytes, so a blob can pass the tag check and still be
    // refused here.
    if (!text::is_valid_utf8(plain, &bad)) {
        wipe(plain.data(), plain.size());
        throw Error(fmt::format("invalid utf-8 sequence from index {}", bad), ErrorKind::invalid_data)
            .context("Decrypted data is not valid UTF-8");
    }
    return plain;
}

runtime::Task<std::string> encrypt_string_async(std::string plaintext, std::string salt, MachineIdPaths paths)
{
    // The lambda may capture by reference because the parameters are taken by value: they live in
    // the coroutine frame, which stays in place while the blocking work runs.
    co_return co_await runtime::run_blocking([&] { return encrypt_string(plaintext, salt, paths); });
}

runtime::Task<std::string> decrypt_string_async(std::string blob, std::string salt, MachineIdPaths paths)
{
    co_return co_await runtime::run_blocking([&] { return decrypt_string(blob, salt, paths); });
}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = bytes_of(bytes);
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than 3 bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read back as four 6-bit indexes. "Man" is 0x4D616E, giving 19,
        // 22, 5 and 46, hence "TWFu".
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back(ALPHABET[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The absent bytes count as zero bits. "M" becomes 0x4D0000, giving 19 and 16, hence
        // "TQ=="; "Ma" gives "TWE=".
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        if (rest == 2)
            v |= std::uint32_t(p[i + 1]) << 8;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_decode(std::string_view text)
{
    const std::size_t len = text.size();
    // Padding: at most two "=", only at the very end of a whole number of quads.
    std::size_t pad = 0;
    // Counting goes up to three, one more than is allowed, so that excess padding can be told from
    // valid padding.
    while (pad < len && pad < 3 && text[len - 1 - pad] == '=')
        ++pad;
    // Symbols are checked before the length, so a stray character is reported with its offset even
    // when the length is wrong too. An "=" met here stands before the counted padding.
    for (std::size_t i = 0; i < len - pad; ++i) {
        auto ch = static_cast<unsigned char>(text[i]);
        if (DECODE[ch] < 0) {
            if (ch == '=')
                throw Error("Invalid padding", ErrorKind::invalid_data);
            throw Error(fmt::format("Invalid symbol {}, offset {}.", unsigned(ch), i), ErrorKind::invalid_data);
        }
    }
    // A remainder of 1 without padding fits no encoding, since one symbol carries only 6 bits; the
    // other cases are reported as padding faults.
    if (len % 4 != 0 || pad > 2)
        throw Error(len % 4 == 1 && pad == 0 ? fmt::format("Invalid input length {}", len) : std::string("Invalid padding"),
                    ErrorKind::invalid_data);

    std::string out;
    out.reserve(len / 4 * 3);
    for (std::size_t i = 0; i < len; i += 4) {
        bool last = i + 4 == len;
        // Only the last quad can hold padding, so "TQ==" has 2 data symbols there and earlier
        // quads have 4.
        std::size_t data_syms = last ? 4 - pad : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v = (v << 6) | (k < data_syms ? std::uint32_t(DECODE[static_cast<unsigned char>(text[i + k])]) : 0u);
        if (data_syms < 2)
            throw Error("Invalid padding", ErrorKind::invalid_data);
        // Bits of the last symbol that fall outside the decoded bytes must be zero, so every
        // byte string has exactly one accepted encoding.
        std::uint32_t unused_mask = data_syms == 2 ? 0xFFFFu : data_syms == 3 ? 0xFFu : 0u;
        // "TQ==" gives 0x4D0000, whose low 16 bits are clear. "TR==" gives 0x4D1000, which leaves
        // 0x1000 under the mask, so it is refused at offset 1.
        if (v & unused_mask) {
            std::size_t at = i + data_syms - 1;
            throw Error(fmt::format("Invalid last symbol {}, offset {}.", unsigned(static_cast<unsigned char>(text[at])), at),
                        ErrorKind::invalid_data);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        // Two data symbols yield one byte, three yield two and four yield three.
        if (data_syms >= 3)
            out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (data_syms == 4)
            out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

} // namespace zerun_server::tools::encryption
