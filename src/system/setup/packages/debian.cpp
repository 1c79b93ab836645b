/*
 * Works out the release codename from the os-release file. detect_debian_codename reads the text
 * through read_os_release and prefers the codename stated there over one derived from the version
 * number. A read failure becomes a warning and no value.
 */
#include "system/setup/packages/debian.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/packages/catalog.hpp"

namespace zerun_server::system::setup::packages::debian {

runtime::Task<std::string> read_os_release()
{
    const std::string path(OS_RELEASE_PATH);
    co_return co_await runtime::run_blocking([&path] {
        std::ifstream in(path, std::ios::binary);
        // Streams need not set errno, so ENOENT stands in when it is zero.
        if (!in)
            throw Error::os(errno ? errno : ENOENT);
        std::stringstream ss;
        ss << in.rdbuf();
        if (in.bad())
            throw Error::os(errno ? errno : EIO);
        return ss.str();
    });
}

runtime::Task<std::optional<std::string>> detect_debian_codename()
{
    const std::string path(OS_RELEASE_PATH);
    std::string content;
    try {
        content = co_await read_os_release();
    } catch (const Error& e) {
        ZLOG_WARN(LOG_TARGET, "Failed to read {} to detect Debian codename: {}", path, e.message());
        co_return std::nullopt;
    }
    if (std::optional<std::string> name = parse_debian_codename(content))
        co_return name;
    // VERSION_ID="12" gives 12 and so bookworm; a version outside the table falls through to the
    // warning.
    if (std::optional<std::uint8_t> version = parse_debian_version(content))
        if (std::optional<std::string_view> name = debian_codename_for_version(*version))
            co_return std::string(*name);
    ZLOG_WARN(LOG_TARGET, "Unable to determine Debian codename from {}", path);
    co_return std::nullopt;
}

} // namespace zerun_server::system::setup::packages::debian
