#pragma once
// The checks an operator's input passes before anything on the host is touched. Every refusal is
// an Error with a fixed message.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace zerun_server::cli::validation {

inline constexpr std::string_view TARGET = "zerun_server::cli::validation";
inline constexpr std::string_view TRIM_DIRECTORIES[] = {"/var/log", "/srv/zerun/log", "/tmp", "/var/tmp"};
inline constexpr std::string_view MANAGER_DIRECTORIES[] = {"/usr/bin", "/usr/sbin", "/srv/zerun/scripts"};
inline constexpr std::string_view DOWNLOAD_DIRECTORIES[] = {"/srv/zerun", "/tmp", "/var/tmp"};

// The path of a download: --path (joined to the working directory when relative), else the
// working directory joined with the last non-empty path segment of the URL, still percent-encoded.
std::string resolve_download_target(std::string_view url, const std::optional<std::string>& path);
// The same with the working directory given (tests); an absent one means getcwd failed with errno.
std::string resolve_download_target_in(std::string_view url, const std::optional<std::string>& path,
                                       const std::optional<std::string>& cwd, int cwd_errno = 0);

void validate_download_path(const std::string& path);
void validate_download_url(std::string_view url);
void validate_manager_path(const std::string& path);

// Gives the configured trim_logs paths, or throws when the configuration cannot be loaded.
using ConfigLoader = std::function<std::vector<std::string>()>;
void validate_trim_request(const std::string& path, std::uint64_t lines);
// The same with the configuration supplied by the caller (tests).
void validate_trim_request(const std::string& path, std::uint64_t lines, const ConfigLoader& load);

// Opens the file for writing (no creation, no truncation) and closes it again. Only a regular file
// passes: a FIFO or a device at the path is refused before any open for writing, which could block.
void ensure_writable_file(const std::string& path);

} // namespace zerun_server::cli::validation
