#pragma once
// Small file and error helpers for the remote files manager's tests.

#include <sys/stat.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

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

inline constexpr long OVERLAYFS_MAGIC = 0x794c7630;

// Empties the managed areas before a test inside the sandbox: the managed commands in /usr/bin
// and /usr/sbin, /srv/zerun and the packaged assets. Checks first that /usr/bin is the sandbox's
// overlay, since these tests write and remove files there. Call with ASSERT_NO_FATAL_FAILURE.
inline void reset_sandbox_managed_areas()
{
    struct statfs st {};
    ASSERT_EQ(::statfs("/usr/bin", &st), 0);
    ASSERT_EQ(static_cast<long>(st.f_type), OVERLAYFS_MAGIC) << "/usr/bin is not the sandbox's overlay";
    for (const char* dir : {"/usr/bin/", "/usr/sbin/"})
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().starts_with("z_"))
                std::filesystem::remove_all(e.path());
    std::filesystem::remove_all("/srv/zerun");
    std::filesystem::remove_all("/usr/share/zerun");
}

} // namespace manager_test
