#pragma once
// The header every managed file carries near its top (usually as shell comments): its version
// ("#Version:" or "Version:"), the mode it must have in octal ("Power:", anywhere in a line) and
// the directory on the management server it comes from ("#Path:" or "Path:"). A local file's
// header is its first HEADER_MAX_LINES lines, read without following any symbolic link and never
// more than HEADER_MAX_BYTES; the text of a remote copy is scanned whole. Nothing here writes.
//
// Two orders of versions exist on purpose: the management-server update compares the version
// texts byte for byte, the packaged installation compares them as dotted unsigned 32-bit numbers
// (compare_versions), missing segments counting as 0.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/files/io.hpp"

namespace zerun_server::manager::metadata {

inline constexpr std::uint64_t HEADER_MAX_LINES = tools::files::HEADER_MAX_LINES;
inline constexpr std::size_t HEADER_MAX_BYTES = tools::files::HEADER_MAX_BYTES;
// The remote directory of a file that does not exist locally.
inline constexpr std::string_view DEFAULT_REMOTE_DIR = "/Commands/";
// The mode of a local (packaged) file whose header has no power line.
inline constexpr std::string_view DEFAULT_POWER = "755";
// The version of a file that does not exist locally.
inline constexpr std::string_view MISSING_FILE_VERSION = "0.0.0";

// Line parsers. Keys are case-sensitive; each line is trimmed of Unicode white space first.
// "#Version: 2.1.0" and "Version:2.1 beta" give the first token after the colon; "# Version: 2"
// is no version line; a key without a token is no line of its kind.
std::optional<std::string> parse_version_line(std::string_view line);
// "Power:" anywhere in the line (the first one counts): blanks, then any number of "[", then the
// token up to white space or "]": "# Power: [0750]" gives 0750, "echo Power:755" gives 755.
std::optional<std::string> parse_power_line(std::string_view line);
// "#Path: /Commands/" or "Path: /Commands/": the token as written, neither checked nor completed.
std::optional<std::string> parse_path_line(std::string_view line);

// Whether the path's metadata can be read, following symbolic links: what "the file exists"
// means for managed files.
bool can_open_file(std::string_view path);

// The version of a local file: MISSING_FILE_VERSION when its metadata cannot be read (following
// links: missing, a dangling link, an unreadable directory); otherwise the first version line of
// its header. Failures: "Failed to read {path}" over the header reader's error; "Failed to parse
// version header" caused by "Version line not found in header".
std::string read_local_version(std::string_view path);
// The power text of a local file's header, DEFAULT_POWER without a power line. Any read failure,
// a missing file included, is "Failed to read {path}" over the reader's error.
std::string read_local_power(std::string_view path);
// The remote directory named by a local file's header, DEFAULT_REMOTE_DIR when its metadata cannot
// be read (following links). A read failure is the reader's error as it is; no path line: "Path
// marker missing in header".
std::string header_remote_path(std::string_view path);

// The first version or power line anywhere in a remote copy's text. None: "Version line not found
// in remote content" / "Power line not found in remote content".
std::string find_remote_version(std::string_view content);
std::string find_remote_power(std::string_view content);

// The permission value of a power text: trimmed, at most 4 bytes ("Permission string too long"),
// an optional "+" and octal digits ("Invalid remote power string" over the number reader's error).
// So never above 07777.
unsigned parse_permission_bits(std::string_view power);
// The same value as a mode text: octal without leading zeros ("0" for zero): 0755 gives 755.
std::string parse_permission(std::string_view power);

// Dotted decimal segments, each an unsigned 32-bit number (leading zeros allowed). Failures:
// "Version string is empty", "Version segment is empty", "Version segment contains non numeric
// characters", "Failed to parse version segment" (over the number reader's error).
std::vector<std::uint32_t> parse_version(std::string_view text);
// The order of local against packaged, a missing segment reading as 0 (1.2 equals 1.2.0). A bad
// text fails with "Failed to parse local version" / "Failed to parse packaged version" over the
// parse failure.
std::strong_ordering compare_versions(std::string_view local, std::string_view packaged);

} // namespace zerun_server::manager::metadata
