/*
 * Picks which catalogue rows fit the host's Debian release and asks dpkg whether a package is
 * installed. The two os-release parsers share os_release_value, which finds the key and cleans the
 * value, while each parser's callback decides whether that value counts. Parsing works on text
 * handed in by the caller; only is_package_installed starts a process.
 */
#include "system/setup/packages/catalog.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/command/runner.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::packages {

namespace text = tools::text;

namespace {

// The value of the first line "KEY=value" that `accept` takes, trimmed and unquoted.
template <class T, class Accept>
std::optional<T> os_release_value(std::string_view os_release, std::string_view key, Accept accept)
{
    for (std::string_view line : text::split_lines(os_release)) {
        // The '=' check keeps a longer key that merely begins with this one from matching. For
        // VERSION_ID, ten characters, line[10] has to be '='; the size test before it keeps that
        // index in range.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        std::string value = text::trim_unicode(text::from_utf8_lossy(line.substr(key.size() + 1)));
        std::size_t first = value.find_first_not_of('"');
        // Quotes alone give npos, which substr would answer by throwing, so the value becomes
        // empty here.
        value = first == std::string::npos ? std::string() : value.substr(first);
        while (!value.empty() && value.back() == '"')
            value.pop_back();
        // A rejected value does not end the search: a later line with the same key may still be
        // accepted.
        if (std::optional<T> v = accept(value))
            return v;
    }
    return std::nullopt;
}

} // namespace

bool is_offered(const PackageSpec& spec, std::optional<std::uint8_t> debian_version)
{
    if (spec.debian_versions.empty() || !debian_version)
        return true;
    return std::find(spec.debian_versions.begin(), spec.debian_versions.end(), *debian_version) !=
           spec.debian_versions.end();
}

std::optional<std::uint8_t> parse_debian_version(std::string_view os_release)
{
    return os_release_value<std::uint8_t>(os_release, "VERSION_ID",
                                          [](const std::string& value) -> std::optional<std::uint8_t> {
                                              try {
                                                  // "12.5" is cut to "12"; without a dot find gives
                                                  // npos and the whole value is kept. The limit of 255
                                                  // makes the cast lossless.
                                                  return static_cast<std::uint8_t>(text::parse_unsigned_decimal(
                                                      std::string_view(value).substr(0, value.find('.')), 255));
                                              } catch (const Error&) {
                                                  return std::nullopt;
                                              }
                                          });
}

std::optional<std::string> parse_debian_codename(std::string_view os_release)
{
    return os_release_value<std::string>(os_release, "VERSION_CODENAME",
                                         [](const std::string& value) -> std::optional<std::string> {
                                             if (value.empty())
                                                 return std::nullopt;
                                             return value;
                                         });
}

std::optional<std::string_view> debian_codename_for_version(std::uint8_t version)
{
    switch (version) {
    case 10:
        return "buster";
    case 11:
        return "bullseye";
    case 12:
        return "bookworm";
    case 13:
        return "trixie";
    default:
        return std::nullopt;
    }
}

runtime::Task<bool> is_package_installed(std::string name)
{
    tools::command::DirectRun r;
    try {
        std::vector<std::string> args{"-W", "-f=${Status}", name};
        r = co_await tools::command::run_direct("dpkg-query", std::move(args), DPKG_QUERY_TIMEOUT_SECS);
    } catch (const Error& e) {
        throw e.context("Failed to wait for dpkg-query command");
    }
    // Checked before the exit status, so a timeout is not reported as a dpkg-query failure.
    if (r.timed_out)
        throw Error("Timed out while querying dpkg status");
    if (!r.status.success()) {
        if (r.err.find("no packages found") != std::string::npos)
            co_return false;
        throw Error(fmt::format("dpkg-query failed for {}: {}", name, r.err));
    }
    // Success only means dpkg has a record; a removed package whose configuration files remain has
    // one too, so the status text decides.
    co_return is_installed_status(r.out);
}

} // namespace zerun_server::system::setup::packages
