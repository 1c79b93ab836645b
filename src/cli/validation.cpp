/*
 * Works out where a download is to be written and refuses paths, URLs, line counts and files that
 * break the rules for a command. Resolving a target does not check it against the allowed
 * directories; that is left to validate_download_path, which takes the finished path. The path
 * validators combine tests on the text, through has_traversal and below_any with the directory
 * lists of the header, with tests on the file system. Nothing is kept between calls, and a
 * validator that returns normally has accepted its input.
 */
#include "cli/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "config/store.hpp"
#include "cli/mod.hpp"
#include "error.hpp"
#include "log.hpp"
#include "manager/downloader/url.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/files/trim.hpp"
#include "tools/text.hpp"

namespace zerun_server::cli::validation {

namespace text = tools::text;

using tools::files::trim::TRIM_MAX_LINES;

// ---- paths --------------------------------------------------------------------------------------

namespace {

// Only ".." can remain: splitting drops empty and "." components.
bool has_traversal(std::string_view path)
{
    // Whole components are compared, so /tmp/a..b passes while /tmp/../etc does not.
    for (auto c : tools::files::path::split(path).parts)
        if (c == "..")
            return true;
    return false;
}

template <std::size_t N>
bool below_any(std::string_view path, const std::string_view (&dirs)[N])
{
    for (auto d : dirs)
        if (tools::files::path::is_strictly_below(path, d))
            return true;
    return false;
}

// The segments come still percent-encoded, so an encoded dot has to count as a dot; lowering the
// case covers %2E as well.
bool is_dot(std::string_view seg) { return seg == "." || text::ascii_lower(seg) == "%2e"; }

bool is_dot_dot(std::string_view seg)
{
    std::string s = text::ascii_lower(seg);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

} // namespace

std::string resolve_download_target_in(std::string_view url, const std::optional<std::string>& path,
                                       const std::optional<std::string>& cwd, int cwd_errno)
{
    // This comes before the look at the path, so even an absolute one fails when the working
    // directory is unknown.
    if (!cwd)
        throw Error::os(cwd_errno).context("Failed to determine current directory");
    std::string target;
    if (path) {
        // An empty path goes to the join; the test for it must come first because front() on an
        // empty string is undefined.
        target = !path->empty() && path->front() == '/' ? *path : tools::files::path::join(*cwd, *path);
    } else {
        auto parsed = boost::urls::parse_uri(url);
        if (!parsed)
            throw Error(parsed.error().message()).context("Failed to parse download URL");
        std::string_view encoded = parsed->encoded_path();
        if (encoded.empty() || encoded.front() != '/')
            throw Error("URL does not contain a file name. Please specify --path");
        // The segments after dot-segment removal, still percent-encoded as the URL has them.
        std::vector<std::string_view> segments;
        // Starts after the leading slash. The loop runs while i <= size so that a trailing slash
        // yields a last empty segment: "/a/" gives "a" at 1, then "" at 3.
        std::size_t i = 1;
        while (i <= encoded.size()) {
            std::size_t end = encoded.find('/', i);
            if (end == std::string_view::npos)
                end = encoded.size();
            std::string_view seg = encoded.substr(i, end - i);
            if (is_dot(seg)) {
                if (end == encoded.size())
                    segments.push_back("");
            } else if (is_dot_dot(seg)) {
                // A ".." with nothing left to remove is dropped, so the walk cannot climb above
                // the root.
                if (!segments.empty())
                    segments.pop_back();
                if (end == encoded.size())
                    segments.push_back("");
            } else {
                segments.push_back(seg);
            }
            i = end + 1;
        }
        std::string_view name;
        // Empty segments are passed over: "/files/app.tar/" gives "app.tar", and "/a/b/.." leaves
        // "a" and "", which gives "a".
        for (auto it = segments.rbegin(); it != segments.rend(); ++it)
            if (!it->empty()) {
                name = *it;
                break;
            }
        if (name.empty())
            throw Error("URL does not contain a file name. Please specify --path");
        // The name is not decoded, so a %2F in it stays three characters and cannot add a
        // directory level.
        target = tools::files::path::join(*cwd, name);
    }
    if (!text::is_valid_utf8(target))
        throw Error("Download path contains invalid Unicode");
    return target;
}

std::string resolve_download_target(std::string_view url, const std::optional<std::string>& path)
{
    std::string buf(4096, '\0');
    while (true) {
        if (getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return resolve_download_target_in(url, path, buf);
        }
        // Only ERANGE, a buffer too small, is worth another try, with 8192 bytes after 4096. Any
        // other errno is handed on for the message.
        if (errno != ERANGE)
            return resolve_download_target_in(url, path, std::nullopt, errno);
        buf.resize(buf.size() * 2);
    }
}

void validate_download_path(const std::string& path)
{
    if (path.empty() || path.front() != '/')
        throw Error("download path must be absolute");
    // Must hold before the directory test means anything: /tmp/../etc/x begins with /tmp but leads
    // out of it.
    if (has_traversal(path))
        throw Error("download path must not contain traversal components");
    tools::files::ensure_no_symlink_ancestors(path);
    if (!below_any(path, DOWNLOAD_DIRECTORIES))
        throw Error("download path must be under /srv/zerun, /tmp, or /var/tmp");
}

void validate_download_url(std::string_view url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        throw Error(parsed.error().message()).context("Invalid download URL");
    if (text::ascii_lower(parsed->scheme()) != "https")
        throw Error("Authenticated downloads require an https URL");
    std::string host = manager::downloader::manager_host();
    // Only the URL's host is lowered here, so manager_host() has to give lower case for a match.
    // An empty manager host refuses every URL.
    if (!parsed->has_authority() || text::ascii_lower(parsed->encoded_host()) != host || host.empty())
        throw Error("Authenticated downloads are only allowed from " + host);
}

void validate_manager_path(const std::string& path)
{
    constexpr std::string_view refused = "manager path not allowed";
    if (path.empty() || path.front() != '/')
        throw Error(std::string(refused));
    if (has_traversal(path))
        throw Error(std::string(refused));
    // Tested before the symlink check, so a path outside these directories gets the fixed message
    // without that check running.
    if (!below_any(path, MANAGER_DIRECTORIES))
        throw Error(std::string(refused));
    tools::files::ensure_no_symlink_ancestors(path);
}

void validate_trim_request(const std::string& path, std::uint64_t lines)
{
    validate_trim_request(path, lines, [] {
        std::vector<std::string> paths;
        for (const auto& entry : config::store::load_config()->trim_logs)
            paths.push_back(entry.path);
        return paths;
    });
}

// The line limit and validate_trim_path apply to configured paths too; the configuration is loaded
// only once both have passed. A path listed there is then accepted even outside TRIM_DIRECTORIES,
// provided the text is identical.
void validate_trim_request(const std::string& path, std::uint64_t lines, const ConfigLoader& load)
{
    if (lines > TRIM_MAX_LINES)
        throw Error(fmt::format("Requested line count exceeds the maximum of {}", TRIM_MAX_LINES));
    try {
        tools::files::trim::validate_trim_path(path);
    } catch (const Error& e) {
        throw e.context("trim path validation failed");
    }
    try {
        for (const auto& configured : load())
            if (configured == path)
                return;
    } catch (const Error& e) {
        // A configuration that cannot be loaded is no refusal: the fixed directories below still
        // decide, so a log under /var/log remains usable.
        ZLOG_WARN(TARGET, "Failed to load configuration for trim: {}", e);
    }
    if (!below_any(path, TRIM_DIRECTORIES))
        throw Error("trim path is not allowed");
}

void ensure_writable_file(const std::string& path)
{
    // Keeps the kind of the error while rewording it for the operator, preferring the system's
    // text when there is an errno.
    auto refuse = [&](const Error& e) -> Error {
        switch (e.kind()) {
        case ErrorKind::permission_denied:
            return Error(ErrorKind::permission_denied, fmt::format("Write permission denied for {}", path));
        case ErrorKind::not_found:
            return Error(ErrorKind::not_found, fmt::format("File not found {}", path));
        default:
            return Error(e.kind(), fmt::format("Failed to open {} for writing: {}", path,
                                               e.os_error() ? os_error_text(e.os_error()) : e.message()));
        }
    };
    // The parent walked from the root, then the file's type looked at through that directory
    // before any open for writing: a FIFO would block that open until a reader comes, a device
    // could act on it. The open goes through the same directory, not through /proc (which may not
    // be mounted), and must reach the file that was looked at.
    tools::files::io::Beneath at;
    try {
        at = tools::files::io::open_parent_beneath_root(path);
    } catch (const Error& e) {
        throw refuse(e);
    }
    struct stat st {};
    if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw refuse(Error::os(errno));
    // AT_SYMLINK_NOFOLLOW made fstatat describe the link itself, so a link is reported here as
    // ELOOP, the error O_NOFOLLOW gives at the open.
    if (S_ISLNK(st.st_mode))
        throw refuse(Error::os(ELOOP));
    if (!S_ISREG(st.st_mode))
        throw Error(ErrorKind::invalid_input, fmt::format("{} is not a regular file", path));
    // The name may be replaced between the look and this open. With O_NONBLOCK a FIFO without a
    // reader then fails with ENXIO instead of waiting, and O_NOFOLLOW rejects a new link.
    tools::sys::UniqueFd writable(
        ::openat(at.dir.get(), at.name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!writable)
        throw refuse(Error::os(errno));
    struct stat now {};
    // Device and inode together identify a file, so a mismatch means the name now leads to another
    // one. The type is tested again because a freed inode number can be reused.
    if (::fstat(writable.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
        !S_ISREG(now.st_mode))
        throw Error(ErrorKind::invalid_input, fmt::format("{} changed while it was being checked", path));
}

} // namespace zerun_server::cli::validation
