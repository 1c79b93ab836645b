/*
 * Turns a tool name into a path by testing fixed directories in order, falling back to the bare
 * name.
 */
#include "system/firewall/mod.hpp"

#include <sys/stat.h>

namespace zerun_server::system::firewall {

ToolCandidates tool_candidates(std::string_view tool)
{
    ToolCandidates out;
    // Index order is search priority: for "iptables", out[0] is /usr/local/sbin/iptables and wins
    // over later matches.
    for (std::size_t i = 0; i < TOOL_SEARCH_DIRS.size(); ++i)
        out[i] = fmt::format("{}/{}", TOOL_SEARCH_DIRS[i], tool);
    return out;
}

std::string resolve_binary(std::string_view tool, const ToolCandidates& candidates)
{
    for (const auto& candidate : candidates) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return candidate;
    }
    return std::string(tool);
}

std::string resolve_tool(std::string_view tool) { return resolve_binary(tool, tool_candidates(tool)); }

} // namespace zerun_server::system::firewall
