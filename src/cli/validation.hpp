#pragma once
// The checks an operator's input passes before anything on the host is touched, the hidden
// password prompt, and the terminal preparation for the setup dialogs. Every refusal is an Error
// with a fixed message.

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
inline constexpr std::string_view ROOT_REQUIRED =
    "The operation requires root privileges. Please run the program as root or with sudo.";

inline constexpr std::uint64_t TRIM_MAX_LINES = 100000; // the trim operation's own maximum
inline constexpr std::string_view TRIM_DIRECTORIES[] = {"/var/log", "/srv/zerun/log", "/tmp", "/var/tmp"};
inline constexpr std::string_view MANAGER_DIRECTORIES[] = {"/usr/bin", "/usr/sbin", "/srv/zerun/scripts"};
inline constexpr std::string_view DOWNLOAD_DIRECTORIES[] = {"/srv/zerun", "/tmp", "/var/tmp"};
inline constexpr std::string_view TERM_FALLBACK = "linux";

// Fails with ROOT_REQUIRED unless the effective user id is 0.
void ensure_root(uid_t euid = geteuid());

// True when standard input and standard output are both terminals.
bool is_interactive_terminal();

// Sets TERM to "linux" when it is unset, not valid UTF-8, or exactly "dumb".
void ensure_term_env();

// Asks for a hidden password on the terminal: the prompt on standard output, the keys read raw
// from standard input with nothing echoed. The descriptors are parameters for tests only.
std::string prompt_password(std::string_view prompt, int in_fd = 0, int out_fd = 1);

// What one password-prompt event does to the buffer.
enum class PromptKey { append, backspace, enter, escape, ignore };

// Splits raw terminal input into prompt events. `more` tells whether further bytes are waiting
// (a lone Esc is Esc only when nothing follows it). Gives the event and the bytes it used; the
// text to append for `append`. A used count of 0 means the bytes so far are an incomplete event.
struct DecodedKey {
    PromptKey key = PromptKey::ignore;
    std::size_t used = 0;
    std::string text;
};
DecodedKey decode_key(std::string_view input, bool more);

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

// The components of a path: empty parts and every "." but a leading one dropped.
std::vector<std::string_view> path_components(std::string_view path);
// Whether the path lies strictly below the directory: the directory's components lead, and at
// least one component follows them.
bool is_strictly_below(std::string_view path, std::string_view dir);

} // namespace zerun_server::cli::validation
