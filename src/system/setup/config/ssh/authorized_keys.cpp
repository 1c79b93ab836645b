/*
 * Turns pasted key text into one normalized line and puts it into an account's key file.
 * install_authorized_key parses first, so bad text fails before the disk is touched, then hands
 * install_blocking to run_blocking. There the .ssh directory is opened first and the key file is
 * reached through its descriptor; the key is appended, skipped when contains_key_line finds it, or
 * written alone in replace mode. Mode and owner of the file are set last, whether or not a key was
 * written.
 */
#include "system/setup/config/ssh/authorized_keys.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>

#include "error.hpp"
#include "system/setup/config/file_ops.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/sys.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::ssh::authorized_keys {

namespace {

namespace sys = tools::sys;
namespace text = tools::text;

constexpr std::string_view KEY_FILE_NAME = "authorized_keys";
constexpr std::size_t READ_BUFFER = 8192;

bool is_allowed_algorithm(std::string_view token)
{
    return std::find(ALLOWED_KEY_ALGORITHMS.begin(), ALLOWED_KEY_ALGORITHMS.end(), token) !=
           ALLOWED_KEY_ALGORITHMS.end();
}

// White space separates tokens except inside double quotes; each quote switches the quoted
// state and stays part of its token.
std::vector<std::string> tokens_of(std::string_view line)
{
    std::string valid = text::is_valid_utf8(line) ? std::string(line) : text::from_utf8_lossy(line);
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    for (char32_t cp : text::code_points(valid)) {
        // For example, command="a b" ssh-ed25519 AAAA gives three tokens. A quote left open makes
        // the rest of the line part of one token.
        if (cp == U'"')
            quoted = !quoted;
        if (!quoted && text::is_unicode_space(cp)) {
            if (!current.empty())
                tokens.push_back(std::move(current));
            // A moved-from string has no defined content, so it is emptied before the next token
            // starts.
            current.clear();
            continue;
        }
        text::append_utf8(current, cp);
    }
    if (!current.empty())
        tokens.push_back(std::move(current));
    return tokens;
}

std::string read_all(int fd)
{
    std::string out;
    char buffer[READ_BUFFER];
    while (std::size_t n = sys::read_some(fd, buffer))
        out.append(buffer, n);
    // Checked on the whole text, not on each chunk, because a character of several bytes may lie
    // across the end of the 8192-byte buffer.
    if (!text::is_valid_utf8(out))
        throw Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    return out;
}

// ~/.ssh opened as a directory without following a link, created (with every missing component
// above it) when it is not there.
sys::UniqueFd open_ssh_dir(const std::string& ssh_dir)
{
    const std::string mode_context = "Set permissions on .ssh directory";
    try {
        return tools::files::open_beneath_root(ssh_dir, O_RDONLY | O_DIRECTORY, 0);
    } catch (const Error& e) {
        // A link or a file at ~/.ssh is refused, never replaced by a directory of ours.
        if (e.kind() != ErrorKind::not_found)
            throw e.context(mode_context);
    }
    // Only a missing directory gets here. The new one is opened by the same call as above, so a
    // link put there in the meantime is still not followed.
    with_context(fmt::format("Create {}", ssh_dir), [&] { tools::files::ensure_dir_safe(ssh_dir); });
    return with_context(mode_context, [&] { return tools::files::open_beneath_root(ssh_dir, O_RDONLY | O_DIRECTORY, 0); });
}

void write_part(int fd, std::string_view data, const char* context)
{
    with_context(context, [&] { sys::write_all(fd, data); });
}

void install_blocking(const std::string& key_line, const tools::accounts::Account& account, bool replace)
{
    const std::string ssh_dir = tools::files::path::join(account.home, ".ssh");
    const std::string key_file = tools::files::path::join(ssh_dir, KEY_FILE_NAME);

    sys::UniqueFd dir = open_ssh_dir(ssh_dir);
    with_context("Set permissions on .ssh directory", [&] { sys::fchmod(dir.get(), SSH_DIR_MODE); });
    file_ops::set_owner(dir.get(), ssh_dir, account.uid, account.gid);

    // The descriptor whose mode and owner are set at the end: the file written, or the one read
    // when the key was already there.
    sys::UniqueFd file;
    bool write_key = true;
    bool separate = false;
    int append_or_truncate = O_APPEND;
    if (replace) {
        // No append flag is needed: the file is cut to length 0 after opening and writing starts
        // at offset 0. The old content is not read, so it need not be valid UTF-8 in this mode.
        append_or_truncate = 0;
    } else {
        std::optional<std::string> content;
        try {
            file = file_ops::open_regular_file_at(dir.get(), KEY_FILE_NAME, O_RDONLY, 0);
            content = read_all(file.get());
        } catch (const Error& e) {
            // ENOENT with file still empty means there is no key file yet: content stays unset and
            // the file is created below. Once file is set, the error came from reading, and the
            // key must not be added to content that could not be checked.
            if (e.os_error() != ENOENT || file)
                throw e.context(fmt::format("Failed to read {}", key_file));
        }
        // A last line without its newline would run into the new key and spoil both, so separate
        // asks for one first. An empty or missing file needs none.
        if (content && contains_key_line(*content, key_line))
            write_key = false;
        else
            separate = content && !content->empty() && content->back() != '\n';
    }

    if (write_key) {
        file = with_context("Open authorized_keys", [&] {
            // This new descriptor starts at offset 0; without O_APPEND the key would overwrite the
            // first line of the existing ones.
            sys::UniqueFd f = file_ops::open_regular_file_at(dir.get(), KEY_FILE_NAME, O_WRONLY | O_CREAT | append_or_truncate,
                                                             KEY_FILE_MODE);
            // Truncation waits until the open has succeeded, so a refused open leaves the old keys
            // as they were.
            if (replace)
                sys::ftruncate(f.get(), 0);
            return f;
        });
        if (separate)
            write_part(file.get(), "\n", "Separate SSH keys");
        write_part(file.get(), key_line, "Write SSH key");
        write_part(file.get(), "\n", "Terminate SSH key line");
        // On disk before sshd is told to refuse passwords.
        with_context("Flush authorized_keys", [&] { sys::fsync(file.get()); });
    }
    // file is open on every path here, since write_key turns false only after a successful read.
    // The mode given to the open counts only for a newly created file; an existing one gets 0600
    // here.
    with_context("Set permissions on authorized_keys", [&] { sys::fchmod(file.get(), KEY_FILE_MODE); });
    file_ops::set_owner(file.get(), key_file, account.uid, account.gid);
}

} // namespace

std::string parse_authorized_key(std::string_view input)
{
    std::optional<std::string> line;
    for (std::string_view piece : text::split_lines(input)) {
        std::string trimmed = text::trim_unicode(piece);
        if (!trimmed.empty()) {
            line = std::move(trimmed);
            break;
        }
    }
    if (!line)
        throw Error(ErrorKind::invalid_data, "Public key data is empty");

    // Quoted options stay one token, so a key type named inside command="..." is not mistaken for
    // the type of the key.
    std::vector<std::string> tokens = tokens_of(*line);
    auto type = std::find_if(tokens.begin(), tokens.end(), [](const std::string& t) { return is_allowed_algorithm(t); });
    if (type == tokens.end())
        throw Error(ErrorKind::invalid_data, "Missing key algorithm");
    if (type + 1 == tokens.end())
        throw Error(ErrorKind::invalid_data, "Missing key payload");

    std::string out;
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
        if (!out.empty())
            out += ' ';
        out += *it;
    }
    return out;
}

bool holds_usable_key(std::string_view content)
{
    for (std::string_view piece : text::split_lines(content)) {
        std::string trimmed = text::trim_unicode(piece);
        if (trimmed.empty() || trimmed.front() == '#')
            continue;
        std::vector<std::string> tokens = tokens_of(trimmed);
        // The type may stand behind options, so the whole line is searched; a type as the last
        // token has no key data and the next line is tried.
        auto type = std::find_if(tokens.begin(), tokens.end(),
                                 [](const std::string& t) { return is_allowed_algorithm(t) || t == "ssh-rsa"; });
        if (type != tokens.end() && type + 1 != tokens.end())
            return true;
    }
    return false;
}

// key_line must already have the form that parse_authorized_key returns. Only the ends of each
// line are trimmed, so the same key with another comment, or with two blanks inside, counts as a
// different line.
bool contains_key_line(std::string_view content, std::string_view key_line)
{
    std::size_t pos = 0;
    while (true) {
        std::size_t nl = content.find('\n', pos);
        std::string_view piece = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (text::trim_unicode(piece) == key_line)
            return true;
        if (nl == std::string_view::npos)
            return false;
        // After a final newline pos equals the size, for which substr still gives an empty piece,
        // and the next find ends the loop.
        pos = nl + 1;
    }
}

runtime::Task<void> install_authorized_key(std::string key_text, tools::accounts::Account account, bool replace)
{
    std::string key_line = parse_authorized_key(key_text);
    // The references point into this coroutine's frame, which stays alive because the work is
    // awaited right below.
    auto work = [&key_line, &account, replace] { install_blocking(key_line, account, replace); };
    try {
        co_await runtime::run_blocking(std::move(work));
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Error(ErrorKind::other, "background task failed");
    }
}

} // namespace zerun_server::system::setup::config::ssh::authorized_keys
