#pragma once
// What a test inside the sandbox changed on the host's view: every entry of the overlays' upper
// directories (/etc, /var, /usr, /usr/local/sbin, /root, /home) with a fingerprint of what it is,
// and the paths whose fingerprint differs between two snapshots. A removed lower file shows as a
// whiteout.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace zerun_test {

using OverlaySnapshot = std::map<std::string, std::string>;

// From inside the sandbox, or from outside with the upper directory below its state directory.
inline OverlaySnapshot overlay_snapshot(const std::string& upper_root = "/run/sandbox/upper")
{
    namespace fs = std::filesystem;
    OverlaySnapshot out;
    const std::pair<const char*, const char*> overlays[] = {
        {"etc", "/etc"},   {"var", "/var"},   {"usr", "/usr"},
        {"usr_local_sbin", "/usr/local/sbin"}, {"root", "/root"}, {"home", "/home"}};
    for (const auto& [key, mount] : overlays) {
        const fs::path upper = fs::path(upper_root) / key;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(upper, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode))
                continue;
            std::string print;
            if (S_ISLNK(st.st_mode)) {
                print = "link:" + fs::read_symlink(it->path(), ec).string();
            } else if (S_ISCHR(st.st_mode)) {
                print = "removed";
            } else {
                std::ifstream f(it->path(), std::ios::binary);
                std::stringstream ss;
                ss << f.rdbuf();
                print = "file:" + std::to_string(st.st_mode & 07777) + ":" + ss.str();
            }
            out[std::string(mount) + "/" + it->path().lexically_relative(upper).string()] = print;
        }
    }
    return out;
}

inline std::set<std::string> overlay_changes(const OverlaySnapshot& before, const OverlaySnapshot& after)
{
    std::set<std::string> changed;
    for (const auto& [path, print] : after) {
        auto b = before.find(path);
        if (b == before.end() || b->second != print)
            changed.insert(path);
    }
    for (const auto& [path, print] : before)
        if (!after.count(path))
            changed.insert(path);
    return changed;
}

} // namespace zerun_test
