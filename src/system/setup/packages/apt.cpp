/*
 * Builds the argument lists for apt-get and answers whether apt could install a package:
 * is_package_resolvable runs apt-cache and hands its text to policy_has_candidate, which only
 * reads what it is given.
 */
#include "system/setup/packages/apt.hpp"

#include "error.hpp"
#include "log.hpp"
#include "tools/command/runner.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::packages::apt {

std::vector<std::string> install_args(const std::string& name)
{
    // confdef lets dpkg take a configuration file's default action where there is one; confold
    // keeps the installed file where there is none.
    return {"install", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", name};
}

std::vector<std::string> reinstall_args(const std::string& name)
{
    std::vector<std::string> args = install_args(name);
    // The position relies on install_args putting the subcommand first, at index 0.
    args.insert(args.begin() + 1, "--reinstall");
    return args;
}

std::vector<std::string> remove_args(const std::string& name) { return {"remove", "-y", name}; }

bool policy_has_candidate(std::string_view policy_output)
{
    const std::string text = tools::text::from_utf8_lossy(policy_output);
    for (std::string_view raw : tools::text::split_lines(text)) {
        std::string line = tools::text::trim_unicode(raw);
        // Trimming comes first because apt-cache indents this line.
        if (line.starts_with("Candidate: "))
            return line != "Candidate: (none)";
    }
    return false;
}

runtime::Task<bool> is_package_resolvable(std::string name)
{
    std::string out;
    try {
        std::vector<std::string> args{"policy", name};
        out = co_await tools::command::run_command_noninteractive("apt-cache", std::move(args), APT_POLICY_TIMEOUT);
    } catch (const Error& e) {
        ZLOG_DEBUG(LOG_TARGET, "apt-cache policy {} failed: {}", name, e.message());
        co_return false;
    }
    co_return policy_has_candidate(out);
}

} // namespace zerun_server::system::setup::packages::apt
