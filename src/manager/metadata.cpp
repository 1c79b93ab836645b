#include "manager/metadata.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::metadata {

namespace text = tools::text;

namespace {

// The number reader's own wording, kept as the cause below our messages.
constexpr std::string_view EMPTY_NUMBER = "cannot parse integer from empty string";
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";

// The first white-space-separated token of the rest of a trimmed line that begins with either
// key; none when the line begins with neither or nothing follows the key.
std::optional<std::string> keyed_token(std::string_view line, std::string_view hash_key, std::string_view key)
{
    std::string trimmed = text::trim_unicode(line);
    std::string_view rest(trimmed);
    if (rest.starts_with(hash_key))
        rest.remove_prefix(hash_key.size());
    else if (rest.starts_with(key))
        rest.remove_prefix(key.size());
    else
        return std::nullopt;
    std::vector<std::string> tokens = text::split_whitespace(rest);
    if (tokens.empty())
        return std::nullopt;
    return std::move(tokens.front());
}

std::string read_header(std::string_view path)
{
    return tools::files::read_header_limited(path, HEADER_MAX_LINES);
}

// The header of a file that exists, none when its metadata cannot be read (following links). The
// header is read first and the metadata consulted only when that fails: a file that can be read
// exists, so the common case costs no second lookup. A read failure of an existing file is
// returned below "Failed to read {path}" when `read_context` is set, otherwise unchanged.
std::optional<std::string> header_if_exists(std::string_view path, bool read_context)
{
    try {
        return read_header(path);
    } catch (const Error& e) {
        // Content the reader refused (invalid data) comes from a file it opened, so one that
        // exists; only an open failure needs the metadata to tell a missing file.
        if (e.kind() != ErrorKind::invalid_data && !can_open_file(path))
            return std::nullopt;
        if (!read_context)
            throw;
        throw e.context(fmt::format("Failed to read {}", path));
    }
}

template <class Parse>
std::optional<std::string> first_in(std::string_view content, Parse parse)
{
    for (std::string_view line : text::split_lines(content)) {
        if (std::optional<std::string> value = parse(line))
            return value;
    }
    return std::nullopt;
}

} // namespace

bool can_open_file(std::string_view path)
{
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

std::optional<std::string> parse_version_line(std::string_view line)
{
    return keyed_token(line, "#Version:", "Version:");
}

std::optional<std::string> parse_path_line(std::string_view line) { return keyed_token(line, "#Path:", "Path:"); }

std::optional<std::string> parse_power_line(std::string_view line)
{
    std::string trimmed = text::trim_unicode(line);
    constexpr std::string_view KEY = "Power:";
    std::size_t at = trimmed.find(KEY);
    if (at == std::string::npos)
        return std::nullopt;
    std::vector<char32_t> rest =
        text::code_points(text::from_utf8_lossy(std::string_view(trimmed).substr(at + KEY.size())));
    std::size_t i = 0;
    while (i < rest.size() && text::is_unicode_space(rest[i]))
        ++i;
    while (i < rest.size() && rest[i] == U'[')
        ++i;
    std::string token;
    for (; i < rest.size() && rest[i] != U']' && !text::is_unicode_space(rest[i]); ++i)
        text::append_utf8(token, rest[i]);
    if (token.empty())
        return std::nullopt;
    return token;
}

std::string read_local_version(std::string_view path)
{
    std::optional<std::string> header = header_if_exists(path, true);
    if (!header)
        return std::string(MISSING_FILE_VERSION);
    if (std::optional<std::string> version = first_in(*header, parse_version_line))
        return std::move(*version);
    throw Error("Version line not found in header").context("Failed to parse version header");
}

std::string read_local_power(std::string_view path)
{
    std::string header = with_context(fmt::format("Failed to read {}", path), [&] { return read_header(path); });
    if (std::optional<std::string> power = first_in(header, parse_power_line))
        return std::move(*power);
    return std::string(DEFAULT_POWER);
}

std::string header_remote_path(std::string_view path)
{
    std::optional<std::string> header = header_if_exists(path, false);
    if (!header)
        return std::string(DEFAULT_REMOTE_DIR);
    if (std::optional<std::string> dir = first_in(*header, parse_path_line))
        return std::move(*dir);
    throw Error("Path marker missing in header");
}

std::string find_remote_version(std::string_view content)
{
    if (std::optional<std::string> version = first_in(content, parse_version_line))
        return std::move(*version);
    throw Error("Version line not found in remote content");
}

std::string find_remote_power(std::string_view content)
{
    if (std::optional<std::string> power = first_in(content, parse_power_line))
        return std::move(*power);
    throw Error("Power line not found in remote content");
}

unsigned parse_permission_bits(std::string_view power)
{
    std::string trimmed = text::trim_unicode(power);
    if (trimmed.size() > 4)
        throw Error("Permission string too long");
    auto invalid = [](std::string_view cause) { return Error(std::string(cause)).context("Invalid remote power string"); };
    std::string_view digits(trimmed);
    if (digits.empty())
        throw invalid(EMPTY_NUMBER);
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        throw invalid(INVALID_DIGIT);
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '7')
            throw invalid(INVALID_DIGIT);
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    return value;
}

std::string parse_permission(std::string_view power) { return fmt::format("{:o}", parse_permission_bits(power)); }

std::vector<std::uint32_t> parse_version(std::string_view text)
{
    std::string trimmed = text::trim_unicode(text);
    if (trimmed.empty())
        throw Error("Version string is empty");
    std::vector<std::uint32_t> segments;
    for (std::string_view piece : text::split_at(trimmed, '.')) {
        if (piece.empty())
            throw Error("Version segment is empty");
        // Digits only: the number reader would also take a "+".
        if (piece.find_first_not_of("0123456789") != std::string_view::npos)
            throw Error("Version segment contains non numeric characters");
        segments.push_back(static_cast<std::uint32_t>(with_context(
            "Failed to parse version segment", [&] { return text::parse_unsigned_decimal(piece, UINT32_MAX); })));
    }
    return segments;
}

std::strong_ordering compare_versions(std::string_view local, std::string_view packaged)
{
    std::vector<std::uint32_t> a = with_context("Failed to parse local version", [&] { return parse_version(local); });
    std::vector<std::uint32_t> b =
        with_context("Failed to parse packaged version", [&] { return parse_version(packaged); });
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::uint32_t x = i < a.size() ? a[i] : 0;
        std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x <=> y;
    }
    return std::strong_ordering::equal;
}

} // namespace zerun_server::manager::metadata
