#pragma once
// The toolkit calls of the command line, in one place while the toolkit modules land one by one:
// each forwards to its module when that is part of the build, and otherwise fails (or, for the
// checks, applies the same rule locally).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "runtime.hpp"

#if __has_include("config/store.hpp")
#include "config/store.hpp"
#define ZERUN_CLI_HAVE_CONFIG 1
#endif
#if __has_include("tools/logger.hpp")
#include "tools/logger.hpp"
#define ZERUN_CLI_HAVE_LOGGER 1
#endif
#if __has_include("tools/files/io.hpp")
#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#define ZERUN_CLI_HAVE_FILES 1
#endif
#if __has_include("tools/files/trim.hpp")
#include "tools/files/trim.hpp"
#define ZERUN_CLI_HAVE_TRIM 1
#endif

namespace zerun_server::cli::deps {

inline void init_logger()
{
#ifdef ZERUN_CLI_HAVE_LOGGER
    tools::logger::init_logger();
#else
    throw Error("The program logger is not part of this build");
#endif
}

inline void stop_config_watcher()
{
#ifdef ZERUN_CLI_HAVE_CONFIG
    config::store::stop_config_watcher();
#endif
}

// The trim_logs paths of the configuration.
inline std::vector<std::string> configured_trim_paths()
{
#ifdef ZERUN_CLI_HAVE_CONFIG
    std::vector<std::string> out;
    for (const auto& entry : config::store::load_config()->trim_logs)
        out.push_back(entry.path);
    return out;
#else
    throw Error("The configuration store is not part of this build");
#endif
}

inline void ensure_no_symlink_ancestors(std::string_view path)
{
#ifdef ZERUN_CLI_HAVE_FILES
    tools::files::ensure_no_symlink_ancestors(path);
#else
    std::string p(path);
    for (std::size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1)) {
        struct stat st {};
        if (lstat(p.substr(0, i).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw Error(ErrorKind::invalid_input, "path component is a symlink");
    }
#endif
}

// A descriptor that only names the file at path (O_PATH), reached without following links.
inline int open_path_handle(const std::string& path)
{
#ifdef ZERUN_CLI_HAVE_FILES
    return tools::files::io::open_beneath_root(path, O_PATH, 0).release();
#else
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw Error::os(errno).context("Failed to open file");
    return fd;
#endif
}

inline void validate_trim_path(const std::string& path)
{
#ifdef ZERUN_CLI_HAVE_TRIM
    tools::files::trim::validate_trim_path(path);
#else
    if (path.empty() || path.front() != '/')
        throw Error(ErrorKind::invalid_input, "trim path must be absolute");
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        std::string_view part(path.data() + i, end - i);
        if (part == "..")
            throw Error(ErrorKind::invalid_input, "trim path must not contain traversal components");
        i = end + 1;
    }
#endif
}

inline runtime::Task<void> trim_file(std::string path, std::uint64_t lines)
{
#ifdef ZERUN_CLI_HAVE_TRIM
    co_await tools::files::trim::trim_file(path, lines);
#else
    (void)lines;
    throw Error(fmt::format("Trimming is not part of this build ({})", path));
    co_return;
#endif
}

} // namespace zerun_server::cli::deps
