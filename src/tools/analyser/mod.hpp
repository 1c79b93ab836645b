#pragma once
// The MySQL access-log scan: after every program update run, the lines of the MySQL general log
// written since the last scan that contain "Access denied" are appended to the program's own
// record, the log is cut down to its last lines, and the position reached is kept in the cursor
// file for the next scan. Nothing of MySQL is called; the scan only reads and trims its log.
//
// The record, the cursor and its lock live in /srv/zerun/log, which others may write to: each of
// them is refused when it does not belong to the effective user ("Refusing {}: owned by uid {}
// instead of {}"), so nobody can hold the scan up on a lock of theirs or move the cursor to hide
// lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "tools/analyser/cursor.hpp"
#include "tools/analyser/reader.hpp"

namespace zerun_server::tools::analyser {

inline constexpr std::string_view ANALYSER_TARGET = "zerun_server::tools::analyser";

inline constexpr std::string_view MYSQL_LOG_PATH = "/var/log/mysql/mysql.log";
inline constexpr std::string_view ACCESS_LOG_PATH = "/srv/zerun/log/mysql.log";
inline constexpr std::string_view MYSQL_CURSOR_PATH = "/srv/zerun/log/mysql.log.cursor";
inline constexpr std::uint64_t MYSQL_LOG_KEEP_LINES = 2000;
using reader::ACCESS_DENIED_PATTERN;

// One scan (the update run passes MYSQL_LOG_PATH, ACCESS_LOG_PATH and MYSQL_CURSOR_PATH). A
// missing log is a success that touches nothing. Under the lock "{cursor path}.lock": reads the
// log from the cursor to its end, appends the matching lines to the record (each repaired to
// UTF-8, without trailing white space, ended by one line feed) with the warning
// "Unauthorised access detected" (and "Replaced invalid UTF-8 in {log} at byte {offset}" when a
// recorded line held invalid bytes), trims the log to MYSQL_LOG_KEEP_LINES lines and stores the
// cursor: the first byte of the trimmed log this scan did not read, or the start of a log that
// was replaced meanwhile. Blocks.
void analyse_mysql_log_blocking(std::string_view log_path, std::string_view record_path,
                                std::string_view cursor_path);

// analyse_mysql_log_blocking on the blocking pool.
runtime::Task<void> analyse_mysql_log(std::string log_path, std::string record_path, std::string cursor_path);

} // namespace zerun_server::tools::analyser
