#pragma once
// Small file and error helpers for the remote files manager's tests.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "error.hpp"

namespace manager_test {

// Writes content (creating the parent directories) and sets the mode exactly.
inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// The file's content, none when it cannot be opened.
inline std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The type and mode bits of the path itself (a link is not followed), 0 when it does not exist.
inline mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The error's message and causes joined with " | ".
inline std::string chain(const zerun_server::Error& e)
{
    std::string out;
    for (const auto& m : e.chain())
        out += (out.empty() ? "" : " | ") + m;
    return out;
}

} // namespace manager_test
