/*
 * Stores named logins in one JSON file, with user name and password encrypted under a salt drawn
 * for each entry, and hands them out decrypted. Changing a login reads the whole file, edits the
 * map and replaces the file, or removes it when the last login goes. Reader parses the text and
 * format_credentials_json writes it. Lookups go through get_credential: with the cache off each
 * one loads from the file, with it on a fingerprint of the file's metadata decides whether the
 * entries held in memory still count. One mutex guards those entries.
 */
#include "manager/credentials.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "tools/encryption.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/files/replace.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::credentials {

namespace enc = tools::encryption;
namespace files = tools::files;
namespace sys = tools::sys;

// Runs before the strings free their buffers, so the plain text is overwritten first. Each copy
// wipes its own buffers, and dropping a cache entry therefore wipes that copy too.
Credentials::~Credentials()
{
    enc::wipe(username.data(), username.size());
    enc::wipe(password.data(), password.size());
}

// ---- the reader ---------------------------------------------------------------------------------

namespace {

// A recursive-descent reader for exactly the two records of the file. It checks the whole JSON
// grammar (also inside ignored values), tracks line and column for its messages, and limits
// nesting so a hostile file cannot exhaust the stack.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    CredentialsFile document()
    {
        skip_ws();
        CredentialsFile file = credentials_file();
        skip_ws();
        if (pos_ < s_.size())
            fail("trailing characters");
        return file;
    }

private:
    [[noreturn]] void fail(std::string_view what) const { fail_at(what, pos_); }

    // The position of the last character read (serde-style: column of the offending byte).
    [[noreturn]] void fail_at(std::string_view what, std::size_t at) const
    {
        std::size_t line = 1, column = 0;
        std::size_t end = at < s_.size() ? at + 1 : s_.size();
        for (std::size_t i = 0; i < end; ++i) {
            if (s_[i] == '\n') {
                ++line;
                column = 0;
            } else if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        throw Error(fmt::format("{} at line {} column {}", what, line, column), ErrorKind::invalid_data);
    }

    bool at_end() const { return pos_ >= s_.size(); }
    // Gives '\0' at the end so callers can compare without a bounds test; a NUL byte in the text
    // looks the same, which is why at_end() picks the message.
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    void skip_ws()
    {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    void enter()
    {
        // A value nested JSON_DEPTH_LIMIT levels deep still passes, one level more fails. leave()
        // is not called on a failure, because the exception ends the whole parse.
        if (++depth_ > JSON_DEPTH_LIMIT)
            fail("recursion limit exceeded");
    }
    void leave() { --depth_; }

    // What the next value is, for type errors, without consuming it.
    std::string describe_next()
    {
        // Reading the value moves pos_, so it is saved here and put back before returning. A
        // malformed value throws its own syntax error in place of the type error.
        std::size_t save = pos_;
        std::string out;
        switch (peek()) {
        case '{':
            out = "map";
            break;
        case '[':
            out = "sequence";
            break;
        case '"':
            out = fmt::format("string {}", tools::text::quote(string()));
            break;
        case 't':
        case 'f':
            out = fmt::format("boolean `{}`", peek() == 't' ? "true" : "false");
            literal(peek() == 't' ? "true" : "false");
            break;
        case 'n':
            literal("null");
            out = "null";
            break;
        default: {
            std::size_t start = pos_;
            bool fractional = number();
            std::string_view text = s_.substr(start, pos_ - start);
            out = fractional ? fmt::format("floating point `{}`", text) : fmt::format("integer `{}`", text);
        }
        }
        pos_ = save;
        return out;
    }

    [[noreturn]] void invalid_type(std::string_view expected)
    {
        std::size_t at = pos_;
        std::string what = describe_next();
        fail_at(fmt::format("invalid type: {}, expected {}", what, expected), at);
    }

    void literal(std::string_view word)
    {
        for (char c : word) {
            if (at_end())
                fail("EOF while parsing a value");
            if (s_[pos_] != c)
                fail("expected ident");
            ++pos_;
        }
    }

    // Consumes a number; gives whether it has a fraction or exponent.
    bool number()
    {
        bool fractional = false;
        if (peek() == '-')
            ++pos_;
        // A leading zero ends the integer part, as JSON demands. For an ignored value 01 the
        // reader stops after the 0, and next_member then fails on the 1.
        if (peek() == '0') {
            ++pos_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
        } else {
            fail(at_end() ? "EOF while parsing a value" : "expected value");
        }
        if (peek() == '.') {
            fractional = true;
            ++pos_;
            if (!(peek() >= '0' && peek() <= '9'))
                fail(at_end() ? "EOF while parsing a value" : "invalid number");
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            fractional = true;
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (!(peek() >= '0' && peek() <= '9'))
                fail(at_end() ? "EOF while parsing a value" : "invalid number");
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
        }
        return fractional;
    }

    unsigned hex4()
    {
        // Four hex digits, most significant first: "00e9" gives 0, 0, 14 and then 14 * 16 + 9 =
        // 233.
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                fail("EOF while parsing a string");
            char c = s_[pos_];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                fail("invalid escape");
            v = v * 16 + d;
            ++pos_;
        }
        return v;
    }

    // A string value at the current position (which must be '"'), decoded.
    std::string string()
    {
        ++pos_; // the opening quotation mark
        std::string out;
        for (;;) {
            if (at_end())
                fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c < 0x20)
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++pos_;
                if (at_end())
                    fail("EOF while parsing a string");
                char e = s_[pos_++];
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    // A low surrogate is valid only as the second half of a pair, which the branch
                    // below consumes; one met first stands alone.
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (peek() != '\\' || pos_ + 1 >= s_.size() || s_[pos_ + 1] != 'u')
                            fail("unexpected end of hex escape");
                        pos_ += 2;
                        unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF)
                            fail("lone leading surrogate in hex escape");
                        // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    tools::text::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    // The escape letter was already consumed; stepping back makes the column point
                    // at it.
                    --pos_;
                    fail("invalid escape");
                }
                continue;
            }
            // Plain bytes up to the next special one; the whole run must be UTF-8.
            std::size_t start = pos_;
            // The first byte is already known to be plain, so the run takes at least one byte and
            // the outer loop moves on.
            while (!at_end()) {
                unsigned char b = static_cast<unsigned char>(s_[pos_]);
                if (b == '"' || b == '\\' || b < 0x20)
                    break;
                ++pos_;
            }
            std::string_view run = s_.substr(start, pos_ - start);
            std::size_t bad = 0;
            if (!tools::text::is_valid_utf8(run, &bad))
                fail_at("invalid unicode code point", start + bad);
            out.append(run);
        }
        return out;
    }

    // Any value, checked and dropped.
    void skip_value()
    {
        skip_ws();
        if (at_end())
            fail("EOF while parsing a value");
        // Nested objects and arrays recurse, with enter and leave bounding the depth. Ignored
        // content must still be well formed, but a repeated key inside it is not noticed.
        switch (peek()) {
        case '{':
            enter();
            ++pos_;
            skip_ws();
            if (peek() == '}') {
                ++pos_;
            } else {
                for (;;) {
                    skip_ws();
                    if (peek() != '"')
                        fail(at_end() ? "EOF while parsing an object" : "key must be a string");
                    string();
                    colon();
                    skip_value();
                    if (!next_member('}', "EOF while parsing an object", "expected `,` or `}`"))
                        break;
                }
            }
            leave();
            break;
        case '[':
            enter();
            ++pos_;
            skip_ws();
            if (peek() == ']') {
                ++pos_;
            } else {
                for (;;) {
                    skip_value();
                    if (!next_member(']', "EOF while parsing a list", "expected `,` or `]`"))
                        break;
                }
            }
            leave();
            break;
        case '"':
            string();
            break;
        case 't':
            literal("true");
            break;
        case 'f':
            literal("false");
            break;
        case 'n':
            literal("null");
            break;
        default:
            number();
        }
    }

    void colon()
    {
        skip_ws();
        if (at_end())
            fail("EOF while parsing an object");
        if (peek() != ':')
            fail("expected `:`");
        ++pos_;
        skip_ws();
    }

    // After a member: true when a "," follows (another member comes), false at the closing mark.
    bool next_member(char close, std::string_view eof, std::string_view expected)
    {
        skip_ws();
        if (at_end())
            fail(eof);
        if (peek() == ',') {
            ++pos_;
            // Looks past the comma so that [1,] fails here. At the end of the text peek() gives
            // '\0', so true is returned and the caller's next read reports the end.
            skip_ws();
            if (peek() == close)
                fail("trailing comma");
            return true;
        }
        if (peek() == close) {
            ++pos_;
            return false;
        }
        fail(expected);
    }

    std::string string_field()
    {
        // Deals with the end of the text and with bytes that start no value, so invalid_type below
        // has the start of a value to describe.
        check_value_start();
        if (peek() != '"')
            invalid_type("a string");
        return string();
    }

    // Walks the members of an object whose "{" is at the current position, calling on_key with
    // each decoded key and where it began (the value then starts at the current position).
    template <class F>
    void members(F&& on_key)
    {
        // on_key has to consume the value whole, because next_member expects a comma or the
        // closing brace after it. On return pos_ is one past the brace, also for an empty object,
        // so callers point at it with pos_ - 1.
        enter();
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            leave();
            return;
        }
        for (;;) {
            skip_ws();
            if (peek() != '"')
                fail(at_end() ? "EOF while parsing an object" : "key must be a string");
            std::size_t key_at = pos_;
            std::string key = string();
            colon();
            on_key(key, key_at);
            if (!next_member('}', "EOF while parsing an object", "expected `,` or `}`"))
                break;
        }
        leave();
    }

    // The elements of an array whose "[" is at the current position: exactly `wanted` of them,
    // each read by on_element(index).
    template <class F>
    void elements(std::string_view expected, std::size_t wanted, F&& on_element)
    {
        enter();
        ++pos_;
        skip_ws();
        std::size_t n = 0;
        if (peek() == ']') {
            ++pos_;
        } else {
            for (;;) {
                // Tested before an element is read: with wanted = 3 a fourth one fails as length 4
                // whatever it holds.
                if (n == wanted)
                    fail(fmt::format("invalid length {}, expected fewer elements in array", n + 1));
                on_element(n);
                ++n;
                if (!next_member(']', "EOF while parsing a list", "expected `,` or `]`"))
                    break;
            }
        }
        if (n < wanted)
            fail_at(fmt::format("invalid length {}, expected {}", n, expected), pos_ - 1);
        leave();
    }

    void check_value_start()
    {
        skip_ws();
        if (at_end())
            fail("EOF while parsing a value");
        char c = peek();
        if (c != '{' && c != '[' && c != '"' && c != 't' && c != 'f' && c != 'n' && c != '-' && !(c >= '0' && c <= '9'))
            fail("expected value");
    }

    StoredCredential stored_credential()
    {
        constexpr std::string_view expected = "struct StoredCredential";
        check_value_start();
        StoredCredential out;
        // The record may also be an array, read by position as user name, password, salt: ["u",
        // "p", "s"].
        if (peek() == '[') {
            elements("struct StoredCredential with 3 elements", 3, [&](std::size_t i) {
                std::string v = string_field();
                (i == 0 ? out.username : i == 1 ? out.password : out.salt) = std::move(v);
            });
            return out;
        }
        if (peek() != '{')
            invalid_type(expected);
        // Optionals tell an absent field from one given as an empty string, and reveal a repeated
        // one.
        std::optional<std::string> username, password, salt;
        members([&](const std::string& key, std::size_t key_at) {
            std::optional<std::string>* slot = key == "username" ? &username
                                               : key == "password" ? &password
                                               : key == "salt"     ? &salt
                                                                   : nullptr;
            // Unknown members are skipped after a syntax check, so a file with extra fields still
            // loads; rewriting it drops them.
            if (!slot) {
                skip_value();
                return;
            }
            if (*slot)
                fail_at(fmt::format("duplicate field `{}`", key), key_at);
            *slot = string_field();
        });
        // Missing fields are reported at the closing brace, the first one in declaration order.
        if (!username)
            fail_at("missing field `username`", pos_ - 1);
        if (!password)
            fail_at("missing field `password`", pos_ - 1);
        if (!salt)
            fail_at("missing field `salt`", pos_ - 1);
        out.username = std::move(*username);
        out.password = std::move(*password);
        out.salt = std::move(*salt);
        return out;
    }

    std::map<std::string, StoredCredential> entries()
    {
        check_value_start();
        if (peek() != '{')
            invalid_type("a map");
        std::map<std::string, StoredCredential> out;
        // A login name that appears twice is no error, unlike a repeated field: the later entry
        // replaces the earlier.
        members([&](const std::string& name, std::size_t) { out.insert_or_assign(name, stored_credential()); });
        return out;
    }

    CredentialsFile credentials_file()
    {
        constexpr std::string_view expected = "struct CredentialsFile";
        check_value_start();
        CredentialsFile file;
        if (peek() == '[') {
            elements("struct CredentialsFile with 1 element", 1, [&](std::size_t) { file.entries = entries(); });
            return file;
        }
        if (peek() != '{')
            invalid_type(expected);
        // An empty map is a valid value, so file.entries.empty() could not tell whether the member
        // was present.
        bool seen = false;
        members([&](const std::string& key, std::size_t key_at) {
            if (key != "entries") {
                skip_value();
                return;
            }
            if (seen)
                fail_at("duplicate field `entries`", key_at);
            seen = true;
            file.entries = entries();
        });
        if (!seen)
            fail_at("missing field `entries`", pos_ - 1);
        return file;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    unsigned depth_ = 0;
};

// ---- the writer ---------------------------------------------------------------------------------

void put_string(std::string& out, std::string_view s)
{
    // Checked before anything is appended, because the reader rejects strings that are not UTF-8
    // and would then refuse the whole file.
    if (!tools::text::is_valid_utf8(s))
        throw Error("text is not valid UTF-8");
    out += '"';
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20)
                out += fmt::format("\\u{:04x}", c);
            else
                out += ch;
        }
    }
    out += '"';
}

} // namespace

CredentialsFile parse_credentials_json(std::string_view bytes) { return Reader(bytes).document(); }

std::string format_credentials_json(const CredentialsFile& file)
{
    try {
        std::string out = "{\n  \"entries\": ";
        if (file.entries.empty()) {
            out += "{}";
        } else {
            out += "{\n";
            bool first = true;
            // std::map iterates in name order, so the same logins give the same text whatever
            // order they were added in.
            for (const auto& [name, entry] : file.entries) {
                if (!first)
                    out += ",\n";
                first = false;
                out += "    ";
                put_string(out, name);
                out += ": {\n      \"username\": ";
                put_string(out, entry.username);
                out += ",\n      \"password\": ";
                put_string(out, entry.password);
                out += ",\n      \"salt\": ";
                put_string(out, entry.salt);
                out += "\n    }";
            }
            out += "\n  }";
        }
        out += "\n}";
        return out;
    } catch (const Error& e) {
        throw e.context("Failed to serialize credentials");
    }
}

// ---- the file -----------------------------------------------------------------------------------

namespace {

// Any failure gives nullopt, not just a missing file. A caller that must tell them apart passes
// failure, which receives the error.
std::optional<struct stat> lstat_path(const std::string& path, Error* failure = nullptr)
{
    try {
        return sys::lstat(path);
    } catch (const Error& e) {
        if (failure)
            *failure = e;
        return std::nullopt;
    }
}

gid_t credentials_gid()
{
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    for (;;) {
        int rc = ::getgrnam_r(CREDENTIALS_GROUP, &gr, buf.data(), buf.size(), &found);
        // ERANGE means the buffer is too small for the group's record, for instance one with many
        // members. The size doubles from 16 KiB and stops at 1 MiB, where ERANGE is thrown like
        // any other error.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // getgrnam_r returns the error number itself, so errno is not consulted. 0 with found
        // still null means that no such group exists.
        if (rc != 0)
            throw Error::os(rc);
        break;
    }
    if (!found)
        throw Error(fmt::format("Group '{}' not found", CREDENTIALS_GROUP));
    return found->gr_gid;
}

} // namespace

CredentialsFile read_credentials_file()
{
    std::string content;
    try {
        content = files::read_file_beneath_root(CREDENTIALS_PATH);
    } catch (const Error& e) {
        // No file yet means no logins stored, so the first set_credentials starts from an empty
        // map. Other failures, such as denied permission, must surface: taken for empty, they
        // would let the next write replace the existing logins with just one.
        if (e.kind() == ErrorKind::not_found)
            return {};
        throw e.context("Failed to read credentials file without following symlinks");
    }
    try {
        return parse_credentials_json(content);
    } catch (const Error& e) {
        throw e.context("Failed to parse credentials JSON");
    }
}

void write_credentials_file(const CredentialsFile& file)
{
    const std::string path = CREDENTIALS_PATH;
    const std::string dir = *files::path::parent(path);
    try {
        files::ensure_dir_safe(dir);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to create {}", dir));
    }
    std::optional<struct stat> old = lstat_path(path);
    if (old && S_ISLNK(old->st_mode))
        throw Error(fmt::format("Refusing to write to symlink {}", path));
    // Formatting and the group lookup come before AtomicReplace::begin, so text that cannot be
    // written or a missing group fails before the replacement starts.
    std::string content = format_credentials_json(file);

    // Never rewritten in place: a crash, a full disk or a failed write must leave the previous
    // logins readable. The new file gets its group before any secret is written into it, and
    // keeps the owner of the file it replaces.
    gid_t gid = credentials_gid();
    auto replace = files::AtomicReplace::begin(path, CREDENTIALS_MODE);
    // -1 tells fchown to leave the owner as it is, which applies when there is no old regular file
    // to take it from.
    uid_t owner = old && S_ISREG(old->st_mode) ? old->st_uid : static_cast<uid_t>(-1);
    if (::fchown(replace.fd(), owner, gid) != 0)
        throw Error::os(errno).context(fmt::format("Failed to set the group of {}", replace.temp_path()));
    replace.write(content);
    replace.commit();
}

void set_credentials(std::string_view name, std::string_view username, std::string_view password)
{
    CredentialsFile file = read_credentials_file();
    // A new salt on every call, shared by the user name and the password of this entry;
    // load_credential needs it to decrypt both.
    std::string salt(SALT_LEN, '\0');
    try {
        enc::fill_random(reinterpret_cast<unsigned char*>(salt.data()), salt.size());
    } catch (const Error&) {
        throw Error("Failed to draw random bytes for the salt");
    }
    StoredCredential entry;
    entry.username = enc::encrypt_string(username, salt);
    entry.password = enc::encrypt_string(password, salt);
    // The raw bytes need not be valid UTF-8, which put_string demands, so the salt is stored as
    // base64.
    entry.salt = enc::base64_encode(salt);
    enc::wipe(salt.data(), salt.size());
    file.entries.insert_or_assign(std::string(name), std::move(entry));
    write_credentials_file(file);
}

void clear_credentials(std::string_view name)
{
    CredentialsFile file = read_credentials_file();
    // An unknown name changes nothing, so the file is not rewritten.
    if (file.entries.erase(std::string(name)) == 0)
        return;
    if (!file.entries.empty()) {
        write_credentials_file(file);
        return;
    }
    const std::string path = CREDENTIALS_PATH;
    std::optional<struct stat> st = lstat_path(path);
    if (st && S_ISLNK(st->st_mode))
        throw Error(fmt::format("Refusing to remove symlink {}", path));
    // The login stays stored when the file cannot be removed: say so instead of reporting it gone.
    try {
        files::io::Beneath at = files::io::open_parent_beneath_root(path);
        sys::unlinkat(at.dir.get(), at.name);
    } catch (const Error& e) {
        // Already gone is the wanted result, so another process removing the file first is no
        // failure.
        if (e.kind() == ErrorKind::not_found)
            return;
        throw e.context(fmt::format("Failed to remove {}", path));
    }
}

Credentials load_credential(std::string_view name)
{
    CredentialsFile file = read_credentials_file();
    auto it = file.entries.find(std::string(name));
    if (it == file.entries.end())
        throw Error(fmt::format("No credentials stored for {}", name));
    std::string salt;
    try {
        // Undoes the base64 step of set_credentials, since decrypt_string takes the same raw salt
        // that encrypt_string was given.
        salt = enc::base64_decode(it->second.salt);
    } catch (const Error& e) {
        throw e.context("Failed to decode credentials salt");
    }
    Credentials out;
    out.username = enc::decrypt_string(it->second.username, salt);
    out.password = enc::decrypt_string(it->second.password, salt);
    enc::wipe(salt.data(), salt.size());
    return out;
}

// ---- the cache ----------------------------------------------------------------------------------

namespace {

// mutex guards the other three members. entries is valid just for the file state in fingerprint,
// where nullopt stands for a missing file or a cache not filled yet. std::less<> lets find take a
// string_view without building a string.
struct CacheState {
    std::mutex mutex;
    bool poisoned = false;
    std::map<std::string, Credentials, std::less<>> entries;
    std::optional<Fingerprint> fingerprint;
};

// Kept outside CacheState so a lookup can test it without creating or locking the cache.
std::atomic<bool> cache_enabled{false};
std::once_flag cache_once;
// Null until the first cached lookup, which lets disable_credential_cache see that there is
// nothing to clear.
std::atomic<CacheState*> cache_state{nullptr};

CacheState& cache()
{
    // call_once lets racing first lookups build one state; it is never freed, so references to it
    // stay valid until the process ends.
    std::call_once(cache_once, [] { cache_state.store(new CacheState(), std::memory_order_release); });
    return *cache_state.load(std::memory_order_acquire);
}

} // namespace

std::optional<Fingerprint> credentials_fingerprint()
{
    const std::string path = CREDENTIALS_PATH;
    struct stat st {};
    try {
        st = sys::lstat(path);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::not_found)
            return std::nullopt;
        throw;
    }
    if (S_ISLNK(st.st_mode))
        throw Error(fmt::format("Refusing to read credentials metadata from symlink {}", path));
    // Replacing the file normally brings a new inode, and a change in place moves the times, down
    // to the nanosecond field. ctime also moves when just the owner or mode changes.
    Fingerprint f;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.inode = static_cast<std::uint64_t>(st.st_ino);
    f.ctime_sec = st.st_ctim.tv_sec;
    f.ctime_nsec = st.st_ctim.tv_nsec;
    f.mtime_sec = st.st_mtim.tv_sec;
    f.mtime_nsec = st.st_mtim.tv_nsec;
    return f;
}

Credentials get_credential(std::string_view name)
{
    if (!cache_enabled.load(std::memory_order_acquire))
        return load_credential(name);
    // Taken before the lock and before the load. If the file is replaced in between, the new
    // logins are cached under the old fingerprint, and the next lookup sees a mismatch and
    // reloads; taken after the load, old logins could be kept as current.
    std::optional<Fingerprint> current = credentials_fingerprint();
    CacheState& state = cache();
    std::lock_guard lock(state.mutex);
    // Set by an exception other than Error and not reset afterwards, so cached lookups keep
    // failing; with the cache disabled, lookups go around it.
    if (state.poisoned)
        throw Error("Credentials cache lock poisoned");
    try {
        // The file changed, appeared or vanished: all names are dropped, not just this one. While
        // the file stays the same, looking up x, y and x again loads twice and hits once; after a
        // rewrite both names load anew.
        if (current != state.fingerprint) {
            state.fingerprint = current;
            state.entries.clear();
        } else if (auto it = state.entries.find(name); it != state.entries.end()) {
            return it->second;
        }
        // The lock stays held across the load, so a second lookup of the same name waits and hits.
        Credentials loaded = load_credential(name);
        // Reached only when the load succeeded, so an unknown name is not remembered and is looked
        // up in the file again next time.
        state.entries.insert_or_assign(std::string(name), loaded);
        return loaded;
    } catch (const Error&) {
        // Load failures leave the state consistent: the fingerprint is set and the entry simply
        // absent, so these errors do not poison the cache.
        throw;
    } catch (...) {
        // Anything else unwinding through the lock leaves the state in doubt.
        state.poisoned = true;
        throw;
    }
}

Credentials legacy_manager_login()
{
    try {
        // A read or parse failure gets this advice as well; the real cause stays below it in the
        // chain.
        return get_credential(LEGACY_MANAGER);
    } catch (const Error& e) {
        throw e.context("Legacy manager credentials are not configured. Use `zerun-server credentials set`.");
    }
}

bool credentials_available(std::string_view name)
{
    std::optional<struct stat> st = lstat_path(CREDENTIALS_PATH);
    // A missing file is a normal state, so it gives false without a warning.
    if (!st || S_ISLNK(st->st_mode))
        return false;
    try {
        // Loads the login in full, so true means it could also be decoded and decrypted; the
        // result is dropped and its destructor wipes it.
        get_credential(name);
        return true;
    } catch (const Error& e) {
        ZLOG_WARN(TARGET, "Credentials for {} are unavailable: {}", name, e);
        return false;
    }
}

void enable_credential_cache()
{
    ZLOG_DEBUG(TARGET, "Credential cache enabled.");
    // Nothing is loaded here; each name enters the cache on its first successful lookup.
    cache_enabled.store(true, std::memory_order_release);
}

void disable_credential_cache()
{
    // Cleared first, so lookups that start from here on go to the file and do not refill the
    // cache.
    cache_enabled.store(false, std::memory_order_release);
    if (CacheState* state = cache_state.load(std::memory_order_acquire)) {
        std::lock_guard lock(state->mutex);
        // A poisoned state is left alone and stays poisoned, so enabling the cache again does not
        // revive it. Otherwise clear() destroys the entries, and their destructors wipe the
        // logins.
        if (!state->poisoned) {
            state->fingerprint.reset();
            state->entries.clear();
        }
    }
    ZLOG_DEBUG(TARGET, "Credential cache disabled.");
}

bool credential_cache_enabled() { return cache_enabled.load(std::memory_order_acquire); }

} // namespace zerun_server::manager::credentials
