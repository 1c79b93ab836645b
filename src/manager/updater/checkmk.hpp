#pragma once
// The Checkmk agent and site plug-ins the management server keeps up to date: a fixed list of
// places, each updated only where the file is present on this host (a host without the agent or
// the site simply has none of them).

#include <array>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::manager::updater::checkmk {

inline constexpr std::string_view CHECKMK_TARGET = "zerun_server::manager::updater::checkmk";

inline constexpr std::array<std::string_view, 8> CHECKMK_FILES = {
    "/etc/check_mk/filestats.cfg",
    "/usr/lib/check_mk_agent/local/zerun_log",
    "/usr/lib/check_mk_agent/local/zerun_log.sh",
    "/usr/lib/check_mk_agent/local/3600/zerun_dns.sh",
    "/usr/lib/check_mk_agent/plugins/3600/zerun_speedtest",
    "/opt/omd/sites/main/local/lib/python3/cmk_addons/plugins/speedtest/agent_based/speedtest.py",
    "/opt/omd/sites/main/local/share/check_mk/web/plugins/wato/zerun_speed_test_parameters.py",
    "/opt/omd/sites/main/local/share/check_mk/notifications/gitlab_alert.sh",
};

// Whether the path names something, following symbolic links (a dangling link is absent). Fails
// with "Failed to read metadata for {path}" over any error but not-found.
bool path_exists(std::string_view path);

// Shows title, then brings each present file of the list up to date in order. A path that cannot
// be checked fails with "Failed to check update path {path}" (logged at error under log_target);
// a file's update error ends the pass unchanged.
runtime::Task<void> update_present_files(std::string_view title, const std::string_view* begin,
                                         const std::string_view* end, std::string_view log_target, bool quiet);

runtime::Task<void> update_checkmk_files(bool quiet);

} // namespace zerun_server::manager::updater::checkmk

namespace zerun_server::manager::updater {
using checkmk::update_checkmk_files;
} // namespace zerun_server::manager::updater
