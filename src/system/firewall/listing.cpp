#include "system/firewall/listing.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "tools/privilege.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/firewall/mod.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/io.hpp"
#include "tools/files/temp.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::firewall::listing {

namespace {

// The code point at s[i] and its length; an invalid byte counts as a one-byte non-space.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& cp)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    if (len == 1) {
        cp = c;
        return 1;
    }
    cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return len;
}

std::string_view trim_start(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = next_code_point(s, i, cp);
        if (!tools::text::is_unicode_space(cp))
            break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s)
{
    // Walk forward so multi-byte spaces are recognised; remember where the last non-space ends.
    std::size_t i = 0, end = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = next_code_point(s, i, cp);
        i += n;
        if (!tools::text::is_unicode_space(cp))
            end = i;
    }
    return s.substr(0, end);
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string_view first_word(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = next_code_point(s, i, cp);
        if (tools::text::is_unicode_space(cp))
            break;
        i += n;
    }
    return s.substr(0, i);
}

void drop_trailing_blank(std::vector<std::string>& lines)
{
    while (!lines.empty() && is_blank(lines.back()))
        lines.pop_back();
}

} // namespace

ListingSections split_listing_sections(std::string_view text)
{
    ListingSections out;
    std::vector<std::string>* current = &out.configuration;
    for (std::string_view line : tools::text::split_lines(text)) {
        std::string_view bare = trim_start(line);
        if (bare.starts_with("Chain BLOCKLIST "))
            current = &out.blocklist;
        else if (bare.starts_with("Chain GEOIP "))
            current = &out.geoip;
        else if (bare.starts_with("Chain "))
            current = &out.configuration;
        current->emplace_back(line);
    }
    drop_trailing_blank(out.configuration);
    drop_trailing_blank(out.blocklist);
    drop_trailing_blank(out.geoip);
    return out;
}

std::uint64_t count_rule_lines(const std::vector<std::string>& lines)
{
    std::uint64_t count = 0;
    for (const auto& raw : lines) {
        std::string_view line = trim_end(trim_start(raw));
        if (line.empty() || line.starts_with("Chain ") || line.starts_with("target ") || first_word(line) == "RETURN")
            continue;
        ++count;
    }
    return count;
}

Task<std::string> capture_listing(std::string program, std::vector<std::string> args)
{
    std::string path;
    try {
        path = tools::files::unique_temp_path(std::string(LISTING_TEMP_PREFIX));
    } catch (const Error& e) {
        throw e.context("Failed to create temporary path for firewall listing");
    }
    tools::sys::UniqueFd file;
    try {
        file = co_await tools::command::run_command_into_file(std::move(program), std::move(args), path,
                                                              LISTING_TIMEOUT_SECS, LISTING_FILE_MODE);
    } catch (const Error&) {
        // A run that failed before creating the file leaves nothing to remove.
        ::unlink(path.c_str());
        throw;
    }
    std::optional<std::string> text;
    std::optional<Error> read_failure;
    try {
        // Read back through the descriptor the listing was written to: the very file the tool
        // filled, whatever happened at its path meanwhile, without walking the path again. Read
        // here rather than on the blocking pool: the file was just written and sits in the page
        // cache, and the command does nothing else meanwhile, whereas handing the read to a pool
        // thread and back costs two thread wake-ups, each a wait for a processor on a busy
        // machine.
        if (::lseek(file.get(), 0, SEEK_SET) != 0)
            throw Error::os(errno);
        text = tools::files::io::read_text(file.get());
    } catch (const Error& e) {
        read_failure = e.context(fmt::format("Failed to read temporary firewall listing {}", path));
    }
    if (::unlink(path.c_str()) != 0) {
        int err = errno;
        ZLOG_DEBUG(TARGET, "Failed to remove temporary firewall listing file {}: {}", path, Error::os(err));
    }
    if (read_failure)
        throw *read_failure;
    co_return std::move(*text);
}

Task<FirewallStatus> firewall_status()
{
    tools::privilege::ensure_root();
    const std::vector<std::string> args{"-w", "-n", "-L"};
    std::string v4, v6;
    try {
        v4 = co_await capture_listing(resolve_tool(rule_tool(IpFamily::ipv4)), args);
    } catch (const Error& e) {
        throw e.context("Failed to query IPv4 firewall status");
    }
    try {
        v6 = co_await capture_listing(resolve_tool(rule_tool(IpFamily::ipv6)), args);
    } catch (const Error& e) {
        throw e.context("Failed to query IPv6 firewall status");
    }
    FirewallStatus status;
    status.ipv4 = split_listing_sections(v4);
    status.ipv6 = split_listing_sections(v6);
    co_return status;
}

} // namespace zerun_server::system::firewall::listing
