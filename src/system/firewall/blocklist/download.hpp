#pragma once
// Fetching one blocklist over HTTPS; its body goes through the list format's streaming parser.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "system/firewall/blocklist/list_format.hpp"

namespace zerun_server::system::firewall::blocklist::download {

inline constexpr std::string_view DOWNLOAD_TARGET = "zerun_server::system::firewall::blocklist::download";

// The list format's names, for the callers of the download.
using list_format::BLOCKLIST_MAX_BYTES;
using list_format::BlocklistBodyParser;
using list_format::BlocklistEntry;
using list_format::format_ipv6;
using list_format::parse_blocklist_entry;

inline constexpr std::string_view BLOCKLIST_USER_AGENT = "zerun-server/blocklist-updater";
// The whole request, from connecting to the last body byte.
inline constexpr long BLOCKLIST_TIMEOUT_SECS = 30;
inline constexpr long BLOCKLIST_MAX_REDIRECTS = 10;

// "503 Service Unavailable": the code and its standard reason phrase, or "<unknown status code>".
std::string status_text(long code);

// Downloads one list and gives its entries in line order.
struct DownloadSettings {
    // A CA bundle to trust instead of the system's store; only tests set it.
    std::optional<std::string> ca_file;
};
runtime::Task<std::vector<BlocklistEntry>> download_blocklist(std::string url, DownloadSettings settings = {});

} // namespace zerun_server::system::firewall::blocklist::download

namespace zerun_server::system::firewall::blocklist {
using download::BLOCKLIST_MAX_BYTES;
using download::BlocklistEntry;
using download::download_blocklist;
using download::parse_blocklist_entry;
} // namespace zerun_server::system::firewall::blocklist
