#include "system/firewall/geoip/mod.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair in download_and_build
// as mismatched (a known false positive of that release).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "tools/privilege.hpp"
#include "error.hpp"
#include "log.hpp"
#include "system/firewall/mod.hpp"
#include "system/firewall/rules.hpp"
#include "system/setup/packages/catalog.hpp"
#include "tools/command/runner.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/temp.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::firewall::geoip {

namespace cmd = tools::command;
using setup::packages::is_installed_status;

const std::array<Country, 56> GEOIP_BLOCKED_COUNTRIES{{
    {"AF", "Afghanistan"},   {"AL", "Albania"},      {"DZ", "Algeria"},
    {"AZ", "Azerbaijan"},    {"BH", "Bahrain"},      {"BD", "Bangladesh"},
    {"BA", "Bosnia and Herzegovina"},                {"BR", "Brazil"},
    {"BN", "Brunei"},        {"BF", "Burkina Faso"}, {"TD", "Chad"},
    {"CN", "China"},         {"KM", "Comoros"},      {"DJ", "Djibouti"},
    {"EG", "Egypt"},         {"GM", "Gambia"},       {"GN", "Guinea"},
    {"IN", "India"},         {"ID", "Indonesia"},    {"IR", "Iran"},
    {"IQ", "Iraq"},          {"IL", "Israel"},       {"JO", "Jordan"},
    {"KZ", "Kazakhstan"},    {"XK", "Kosovo"},       {"KW", "Kuwait"},
    {"KG", "Kyrgyzstan"},    {"LB", "Lebanon"},      {"LY", "Libya"},
    {"MY", "Malaysia"},      {"MV", "Maldives"},     {"ML", "Mali"},
    {"MR", "Mauritania"},    {"MA", "Morocco"},      {"NE", "Niger"},
    {"NG", "Nigeria"},       {"OM", "Oman"},         {"PK", "Pakistan"},
    {"PS", "Palestine"},     {"QA", "Qatar"},        {"RU", "Russia"},
    {"SA", "Saudi Arabia"},  {"SN", "Senegal"},      {"SL", "Sierra Leone"},
    {"SO", "Somalia"},       {"KR", "South Korea"},  {"SS", "South Sudan"},
    {"SD", "Sudan"},         {"SY", "Syria"},        {"TJ", "Tajikistan"},
    {"TN", "Tunisia"},       {"TR", "Turkey"},       {"TM", "Turkmenistan"},
    {"AE", "United Arab Emirates"},                  {"UZ", "Uzbekistan"},
    {"YE", "Yemen"},
}};

std::string_view describe(GeoipRefreshOutcome outcome)
{
    switch (outcome) {
    case GeoipRefreshOutcome::SkippedMissingPackages:
        return "GeoIP database refresh skipped because required packages are missing";
    case GeoipRefreshOutcome::Refreshed:
        return "GeoIP database refresh completed with fresh upstream data";
    case GeoipRefreshOutcome::ReusedLocalData:
        break;
    }
    return "GeoIP database refresh finished using existing local data after the upstream refresh failed";
}

namespace {

// The error with all of its causes, each joined to the one before by ": ".
std::string full_text(const Error& e)
{
    std::string out;
    for (const auto& part : e.chain()) {
        if (!out.empty())
            out += ": ";
        out += part;
    }
    return out;
}

std::vector<std::string> args_of(std::initializer_list<std::string_view> list)
{
    std::vector<std::string> out;
    for (auto a : list)
        out.emplace_back(a);
    return out;
}

bool path_exists(std::string_view path)
{
    struct stat st{};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

// A dpkg-query probe run directly (not through the runner's reports), waited for at most 10 s;
// one that outlives the limit is killed.
Task<cmd::DirectRun> dpkg_query(std::vector<std::string> args, std::string_view wait_context)
{
    try {
        co_return co_await cmd::run_direct("dpkg-query", std::move(args), 10);
    } catch (const Error& e) {
        throw e.context(std::string(wait_context));
    }
}

} // namespace

std::vector<std::string> geoip_package_candidates(std::string_view name)
{
    std::vector<std::string> out{std::string(name)};
    if (name == "libgeoip1")
        out.emplace_back("libgeoip1t64");
    return out;
}

Task<bool> dpkg_package_installed(std::string name)
{
    auto args = args_of({"-W", "-f=${Status}", name});
    cmd::DirectRun r = co_await dpkg_query(std::move(args), "Failed to wait for dpkg-query output");
    if (r.timed_out)
        throw Error("Timed out while checking dpkg status");
    if (!r.status.success()) {
        if (r.err.find("no packages found") != std::string::npos)
            co_return false;
        throw Error(fmt::format("dpkg-query failed for {}: {}", name, r.err));
    }
    co_return is_installed_status(r.out);
}

Task<bool> install_geoip_packages()
{
    tools::privilege::ensure_root();
    std::vector<std::string> missing;
    for (auto member : GEOIP_PACKAGES) {
        bool found = false;
        for (const auto& candidate : geoip_package_candidates(member)) {
            if (co_await dpkg_package_installed(candidate)) {
                found = true;
                break;
            }
        }
        if (!found)
            missing.emplace_back(member);
    }
    if (missing.empty())
        co_return false;
    ZLOG_INFO(TARGET, "Installing GeoIP dependencies: {}", fmt::join(missing, ", "));
    try {
        auto args = args_of({"update"});
        co_await cmd::run_command_noninteractive("apt-get", std::move(args), 300);
    } catch (const Error& e) {
        throw e.context("Failed to update package lists before GeoIP installation");
    }
    try {
        auto args = args_of({"-y", "install"});
        args.insert(args.end(), missing.begin(), missing.end());
        co_await cmd::run_command_noninteractive("apt-get", std::move(args), 900);
    } catch (const Error& e) {
        throw e.context("Failed to install GeoIP packages via apt-get");
    }
    co_return true;
}

Task<std::string> running_kernel_release()
{
    std::string out;
    try {
        auto args = args_of({"-r"});
        out = co_await cmd::run_command("uname", std::move(args), 10);
    } catch (const Error& e) {
        throw e.context("Failed to query running kernel release");
    }
    std::string release = tools::text::trim_unicode(out);
    if (release.empty())
        throw Error("Failed to query running kernel release: uname returned an empty string");
    co_return release;
}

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
    std::sort(releases.begin(), releases.end());
    releases.erase(std::unique(releases.begin(), releases.end()), releases.end());
    return releases;
}

bool is_module_signature_error(std::string_view message)
{
    const std::string lower = tools::text::ascii_lower(message);
    for (std::string_view needle : {"key was rejected by service", "required key not available",
                                    "module verification failed", "bad signature"})
        if (lower.find(needle) != std::string::npos)
            return true;
    return false;
}

Task<void> ensure_xtables_addons_dkms()
{
    const std::string release = co_await running_kernel_release();
    const std::string headers = "linux-headers-" + release;
    if (!co_await dpkg_package_installed(headers)) {
        ZLOG_INFO(TARGET, "Installing missing kernel headers package {} for DKMS builds", headers);
        try {
            auto args = args_of({"install", "-y", headers});
            co_await cmd::run_command_noninteractive("apt-get", std::move(args), 900);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to install required kernel headers package {} for running kernel {}",
                                        headers, release));
        }
    }
    ZLOG_INFO(TARGET, "Ensuring xtables-addons via DKMS autoinstall for running kernel {} (timeout {}s)", release, 900);
    try {
        auto args = args_of({"autoinstall", "--kernelver", release});
        co_await cmd::run_command("dkms", std::move(args), 900);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to rebuild xtables-addons via DKMS for running kernel {}", release));
    }
    ZLOG_INFO(TARGET, "DKMS autoinstall for running kernel {} completed", release);
}

Task<void> load_xt_geoip_module()
{
    ZLOG_INFO(TARGET, "Loading xt_geoip kernel module");
    try {
        auto args = args_of({"xt_geoip"});
        co_await cmd::run_command("modprobe", std::move(args), 30);
    } catch (const Error& e) {
        if (is_module_signature_error(e.message()))
            throw e.context("Failed to load xt_geoip kernel module because the kernel rejected an unsigned module. "
                            "Disable Secure Boot or enroll a Machine Owner Key for xtables-addons and retry.");
        throw e.context("Failed to load xt_geoip kernel module");
    }
}

bool geoip_tools_present()
{
    return (path_exists(DKMS_PATHS[0]) || path_exists(DKMS_PATHS[1])) && path_exists(XT_GEOIP_DL) &&
           path_exists(XT_GEOIP_BUILD);
}

Task<void> ensure_geoip_data_dir()
{
    std::optional<Error> failure;
    try {
        co_await runtime::run_blocking([&failure] {
            try {
                tools::files::ensure_dir_safe(GEOIP_DATA_DIR);
            } catch (const Error& e) {
                failure = e;
            }
        });
    } catch (...) {
        throw to_error(std::current_exception()).context("Failed to wait for GeoIP directory creation task");
    }
    if (failure)
        throw failure->context("Failed to create GeoIP directory");
}

namespace {

// A fresh, private directory for the download and build programs, which work in their current
// directory: the service's own working directory ("/") would collect their files for good.
class WorkDir {
public:
    WorkDir()
    {
        path_ = tools::files::unique_temp_path("geoip", GEOIP_WORK_PARENT);
        if (::mkdir(path_.c_str(), 0700) != 0)
            throw Error::os(errno).context(fmt::format("Failed to create GeoIP work directory {}", path_));
    }
    ~WorkDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec); // links below are removed, never followed
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

cmd::CommandOptions geoip_program(std::string_view program, std::vector<std::string> args, std::uint64_t timeout,
                                  const std::string& dir)
{
    cmd::CommandOptions o;
    o.program = std::string(program);
    o.args = std::move(args);
    o.timeout_secs = timeout;
    o.working_dir = dir;
    return o;
}

} // namespace

Task<void> download_and_build_geoip_database(DownloadTiming timing)
{
    // Created and removed on the blocking pool; removed also when a step fails.
    std::shared_ptr<WorkDir> work = co_await runtime::run_blocking([] { return std::make_shared<WorkDir>(); });
    struct Remove {
        std::shared_ptr<WorkDir>& w;
        ~Remove() { w.reset(); }
    } remove{work};
    std::optional<Error> last;
    bool downloaded = false;
    for (unsigned n = 1; n <= DOWNLOAD_ATTEMPTS; ++n) {
        ZLOG_INFO(TARGET, "Downloading GeoIP database via xt_geoip_dl (attempt {}/{}, timeout {}s)", n,
                  DOWNLOAD_ATTEMPTS, timing.attempt_timeout_secs);
        try {
            auto options = geoip_program(XT_GEOIP_DL, std::vector<std::string>(), timing.attempt_timeout_secs, work->path());
            co_await cmd::run_command_with_options(std::move(options));
            downloaded = true;
            break;
        } catch (const Error& e) {
            Error wrapped = e.context(fmt::format("Failed to download GeoIP database via {}", XT_GEOIP_DL));
            ZLOG_INFO(TARGET, "GeoIP download attempt {}/{} failed: {}", n, DOWNLOAD_ATTEMPTS, wrapped);
            last = std::move(wrapped);
        }
        if (n < DOWNLOAD_ATTEMPTS) {
            ZLOG_INFO(TARGET, "Retrying GeoIP download in {}s", timing.pause_ms / 1000);
            co_await runtime::sleep_for_ms(timing.pause_ms);
        }
    }
    if (!downloaded)
        throw last->context(fmt::format("Failed to download GeoIP database via {} after {} attempts. Last error: {}",
                                        XT_GEOIP_DL, DOWNLOAD_ATTEMPTS, full_text(*last)));
    ZLOG_INFO(TARGET, "Building GeoIP database via xt_geoip_build (timeout {}s)", timing.build_timeout_secs);
    try {
        auto options = geoip_program(XT_GEOIP_BUILD, args_of({"-s"}), timing.build_timeout_secs, work->path());
        co_await cmd::run_command_with_options(std::move(options));
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to build GeoIP database via {}", XT_GEOIP_BUILD));
    }
}

namespace {

void walk_newest(const std::string& dir, std::optional<FileTime>& newest)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        throw Error::os(errno).context(fmt::format("Failed to read {}", dir));
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(d);
        if (!entry) {
            if (errno != 0)
                throw Error::os(errno).context(fmt::format("Failed to iterate entries in {}", dir));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + std::string(name);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            throw Error::os(errno).context(fmt::format("Failed to inspect {}", path));
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue; // links and special files do not count
        FileTime t = FileTime(std::chrono::duration_cast<FileTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (!newest || t > *newest)
            newest = t;
        if (S_ISDIR(st.st_mode))
            walk_newest(path, newest);
    }
}

} // namespace

std::optional<FileTime> newest_modification_time(const std::string& dir)
{
    std::optional<FileTime> newest;
    walk_newest(dir, newest);
    return newest;
}

std::string format_age(std::chrono::nanoseconds age)
{
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    if (secs < 60)
        return fmt::format("{}s", secs);
    if (secs < 3600)
        return fmt::format("{}m {}s", secs / 60, secs % 60);
    if (secs < 86400)
        return fmt::format("{}h {}m", secs / 3600, (secs % 3600) / 60);
    return fmt::format("{}d {}h", secs / 86400, (secs % 86400) / 3600);
}

void warn_reusing_local_geoip_data(const std::string& upstream_error, std::chrono::nanoseconds age)
{
    log::Level level = log::Level::error;
    if (age <= std::chrono::seconds(REUSED_DATA_INFO_AGE_SECS))
        level = log::Level::info;
    else if (age <= std::chrono::seconds(REUSED_DATA_WARN_AGE_SECS))
        level = log::Level::warn;
    ZLOG(level, TARGET,
         "GeoIP upstream refresh failed. Last upstream error: {}. Existing local GeoIP data age: {}. Reusing existing "
         "local GeoIP data",
         upstream_error, format_age(age));
}

Task<GeoipRefreshOutcome> refresh_geoip_database(DownloadTiming timing)
{
    tools::privilege::ensure_root();
    if (!geoip_tools_present()) {
        ZLOG_INFO(TARGET, "Skipping GeoIP database refresh. Required packages are missing.");
        co_return GeoipRefreshOutcome::SkippedMissingPackages;
    }
    ZLOG_INFO(TARGET, "Refreshing GeoIP database for xtables");
    co_await ensure_geoip_data_dir();
    co_await ensure_xtables_addons_dkms();

    GeoipRefreshOutcome outcome = GeoipRefreshOutcome::Refreshed;
    std::string kept_error;
    std::chrono::nanoseconds age{0};
    std::optional<Error> upstream;
    try {
        co_await download_and_build_geoip_database(timing);
    } catch (const Error& e) {
        upstream = e;
    }
    if (upstream) {
        struct AgeResult {
            std::optional<Error> failure;
            std::optional<FileTime> newest;
            FileTime now;
        };
        AgeResult r;
        try {
            r = co_await runtime::run_blocking([] {
                AgeResult out;
                out.now = std::chrono::system_clock::now();
                try {
                    out.newest = newest_modification_time(std::string(GEOIP_DATA_DIR));
                } catch (const Error& e) {
                    out.failure = e;
                }
                return out;
            });
        } catch (...) {
            throw Error("Failed to wait for GeoIP database age task");
        }
        if (r.failure)
            throw *r.failure;
        if (!r.newest)
            throw *upstream;
        age = r.now > *r.newest ? std::chrono::duration_cast<std::chrono::nanoseconds>(r.now - *r.newest)
                                : std::chrono::nanoseconds(0);
        kept_error = full_text(*upstream);
        outcome = GeoipRefreshOutcome::ReusedLocalData;
    }
    co_await load_xt_geoip_module();
    if (outcome == GeoipRefreshOutcome::Refreshed)
        ZLOG_INFO(TARGET, "{}", describe(outcome));
    else
        warn_reusing_local_geoip_data(kept_error, age);
    co_return outcome;
}

Task<void> prepare_geoip_support()
{
    ZLOG_INFO(TARGET, "Preparing GeoIP support for the firewall");
    co_await ensure_geoip_data_dir();
    co_await ensure_xtables_addons_dkms();
    co_await download_and_build_geoip_database();
    co_await load_xt_geoip_module();
}

Task<void> apply_geoip_chain()
{
    for (IpFamily family : IP_FAMILIES) {
        try {
            co_await rules::ensure_chain(resolve_tool(rule_tool(family)), std::string(GEOIP_CHAIN));
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to ensure {} GeoIP chain", family_label(family)));
        }
    }
    for (IpFamily family : IP_FAMILIES) {
        auto check = args_of({"-w", "-C", "INPUT", "-m", "comment", "--comment", "GeoIP", "-j", GEOIP_CHAIN});
        auto add = args_of({"-w", "-I", "INPUT", "1", "-m", "comment", "--comment", "GeoIP", "-j", GEOIP_CHAIN});
        co_await rules::ensure_rule(resolve_tool(rule_tool(family)), std::move(check), std::move(add));
    }
    for (IpFamily family : IP_FAMILIES) {
        try {
            auto args = args_of({"-w", "-F", GEOIP_CHAIN});
            co_await cmd::run_command(resolve_tool(rule_tool(family)), std::move(args), 30);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to clear {} GeoIP chain", family_label(family)));
        }
    }
    for (const Country& country : GEOIP_BLOCKED_COUNTRIES) {
        for (IpFamily family : IP_FAMILIES) {
            try {
                auto args = args_of({"-w", "-A", GEOIP_CHAIN, "-m", "geoip", "--src-cc", country.code, "-j", "DROP"});
                co_await cmd::run_command(resolve_tool(rule_tool(family)), std::move(args), 15);
            } catch (const Error& e) {
                throw e.context(fmt::format("Failed to add {} GeoIP rule for {}", family_label(family), country.name));
            }
        }
    }
    for (IpFamily family : IP_FAMILIES) {
        try {
            auto args = args_of({"-w", "-A", GEOIP_CHAIN, "-j", "RETURN"});
            co_await cmd::run_command(resolve_tool(rule_tool(family)), std::move(args), 15);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to append {} GeoIP return rule", family_label(family)));
        }
    }
    ZLOG_INFO(TARGET, "Applied GeoIP blocking for {} countries", GEOIP_BLOCKED_COUNTRIES.size());
}

Task<KernelModuleScan> scan_kernel_modules()
{
    KernelModuleScan scan;
    auto args = args_of({"-W", "-f=${Package}\t${Status}\n", "linux-image-*"});
    cmd::DirectRun r =
        co_await dpkg_query(std::move(args), "Failed to wait for dpkg-query output while querying installed kernels");
    if (r.timed_out)
        throw Error("Timed out while querying installed kernel packages");
    if (!r.status.success()) {
        if (r.err.find("no packages found") == std::string::npos)
            throw Error(fmt::format("dpkg-query failed while querying installed kernels: {}", r.err));
        scan.kernels.push_back(co_await running_kernel_release());
    } else {
        scan.kernels = installed_kernel_releases(r.out);
        std::string running = co_await running_kernel_release();
        if (std::find(scan.kernels.begin(), scan.kernels.end(), running) == scan.kernels.end()) {
            scan.kernels.push_back(running);
            std::sort(scan.kernels.begin(), scan.kernels.end());
            scan.kernels.erase(std::unique(scan.kernels.begin(), scan.kernels.end()), scan.kernels.end());
        }
    }
    for (const auto& release : scan.kernels) {
        try {
            auto margs = args_of({"-k", release, "xt_geoip"});
            co_await cmd::run_command_quiet("modinfo", std::move(margs), 20);
        } catch (const Error&) {
            scan.missing.push_back(release);
        }
    }
    co_return scan;
}

} // namespace zerun_server::system::firewall::geoip
