/*
 * Asks dpkg-query and uname about the host and turns their text into answers. The coroutines run
 * the programs and sort out timeouts and exit codes, then hand the output to plain parsing
 * functions that touch nothing but their input. Both dpkg queries treat "no packages found" as an
 * ordinary answer and other non-zero exits as errors. The kernel list joins both sources, so the
 * running release is in it even when dpkg does not list it.
 */
#include "system/packages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/command/runner.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::packages {

namespace cmd = tools::command;

namespace {

// The wanted state that starts the status of the next architecture when dpkg runs two together.
// "deinstall" before "install", which it ends with.
constexpr std::string_view WANT_WORDS[] = {"deinstall", "install", "unknown", "purge", "hold"};

} // namespace

// Walks the records by peeling the next record's want off the end of each state. "deinstall ok
// config-filesinstall ok installed" splits into five words; the third ends with "install", which
// leaves the state "config-files" and makes "install" the want of the second record, and that one
// matches.
bool is_installed_status(std::string_view status)
{
    // Records "want flag state" run together: want, flag, then pairs of ("state" + next want)
    // and flag, then the last state.
    std::vector<std::string> words = tools::text::split_whitespace(status);
    // n records run together give 2n + 1 words (3, 5, 7), so an even count or fewer than three,
    // empty text included, cannot be a status.
    if (words.size() < 3 || words.size() % 2 == 0)
        return false;
    std::string want = words[0];
    for (std::size_t i = 1; i + 1 < words.size(); i += 2) {
        const std::string& flag = words[i];
        std::string state = words[i + 1];
        std::string next_want;
        if (i + 2 < words.size()) {
            auto w = std::find_if(std::begin(WANT_WORDS), std::end(WANT_WORDS), [&state](std::string_view w) {
                // The strict size comparison demands that some state text remains once the want is
                // cut off.
                return state.size() > w.size() && std::string_view(state).ends_with(w);
            });
            if (w == std::end(WANT_WORDS))
                return false;
            next_want = std::string(*w);
            state.resize(state.size() - w->size());
        }
        if (want == "install" && flag == "ok" && state == "installed")
            return true;
        want = std::move(next_want);
    }
    return false;
}

namespace {

// A dpkg-query probe run directly (not through the runner's reports), waited for at most 10 s;
// one that outlives the limit is killed.
Task<cmd::DirectRun> dpkg_query(std::vector<std::string> args, std::string_view wait_context)
{
    // A non-zero exit or a timeout comes back in the result rather than as an exception from here,
    // so callers test timed_out first and then the status.
    try {
        co_return co_await cmd::run_direct("dpkg-query", std::move(args), 10);
    } catch (const Error& e) {
        throw e.context(std::string(wait_context));
    }
}

bool unknown_package(const cmd::DirectRun& r) { return r.err.find("no packages found") != std::string::npos; }

void sort_unique(std::vector<std::string>& releases)
{
    std::sort(releases.begin(), releases.end());
    // std::unique drops only neighbouring duplicates, hence the sort before it. The order is by
    // characters, not by version: "6.1.0-10" comes before "6.1.0-9".
    releases.erase(std::unique(releases.begin(), releases.end()), releases.end());
}

} // namespace

Task<bool> dpkg_package_installed(std::string name)
{
    std::vector<std::string> args{"-W", "-f=${Status}", name};
    cmd::DirectRun r = co_await dpkg_query(std::move(args), "Failed to wait for dpkg-query output");
    if (r.timed_out)
        throw Error("Timed out while checking dpkg status");
    if (!r.status.success()) {
        if (unknown_package(r))
            co_return false;
        throw Error(fmt::format("dpkg-query failed for {}: {}", name, r.err));
    }
    co_return is_installed_status(r.out);
}

Task<std::string> running_kernel_release()
{
    std::string out;
    try {
        std::vector<std::string> args{"-r"};
        out = co_await cmd::run_command("uname", std::move(args), 10);
    } catch (const Error& e) {
        throw e.context("Failed to query running kernel release");
    }
    std::string release = tools::text::trim_unicode(out);
    if (release.empty())
        throw Error("Failed to query running kernel release: uname returned an empty string");
    co_return release;
}

// "linux-image-6.1.0-18-amd64-unsigned" with an installed status yields "6.1.0-18-amd64", while
// the metapackage "linux-image-amd64" is dropped because no digit follows the prefix.
std::vector<std::string> installed_kernel_releases(std::string_view output)
{
    constexpr std::string_view prefix = "linux-image-";
    std::vector<std::string> releases;
    for (std::string_view line : tools::text::split_lines(output)) {
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, tab);
        if (!is_installed_status(line.substr(tab + 1)))
            continue;
        // The size test comes first so that reading the character after the prefix stays inside
        // the name.
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
            name[prefix.size()] < '0' || name[prefix.size()] > '9')
            continue;
        std::string_view release = name.substr(prefix.size());
        // Debug-symbol packages are not kernels, and an unsigned image installs the same release
        // as its signed twin; taken literally, both would read as newer kernels without the module.
        if (release.ends_with("-dbg"))
            continue;
        if (release.ends_with("-unsigned"))
            release.remove_suffix(std::string_view("-unsigned").size());
        releases.emplace_back(release);
    }
    sort_unique(releases);
    return releases;
}

Task<std::vector<std::string>> installed_kernels()
{
    // The pattern can also match packages that were removed but left configuration behind, so the
    // status is printed along with the name for the parser to filter on.
    std::vector<std::string> args{"-W", "-f=${Package}\t${Status}\n", "linux-image-*"};
    cmd::DirectRun r =
        co_await dpkg_query(std::move(args), "Failed to wait for dpkg-query output while querying installed kernels");
    if (r.timed_out)
        throw Error("Timed out while querying installed kernel packages");
    std::vector<std::string> kernels;
    if (!r.status.success()) {
        if (!unknown_package(r))
            throw Error(fmt::format("dpkg-query failed while querying installed kernels: {}", r.err));
        kernels.push_back(co_await running_kernel_release());
        co_return kernels;
    }
    kernels = installed_kernel_releases(r.out);
    std::string running = co_await running_kernel_release();
    // The running kernel may come from no listed package, for instance one built by hand; adding
    // it at the end breaks the order, hence the second sort.
    if (std::find(kernels.begin(), kernels.end(), running) == kernels.end()) {
        kernels.push_back(std::move(running));
        sort_unique(kernels);
    }
    co_return kernels;
}

} // namespace zerun_server::system::packages
