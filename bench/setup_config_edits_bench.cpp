// Every text edit of one configuration run, on Debian 12's stock files: sshd_config hardened and
// its `sshd -T` answer checked, jail.local derived from jail.conf, the three login banners, the
// HISTIGNORE lines and the two sudo drop-ins. The files are read once; the system programs are
// not part of this (they are what the run waits for). The target: under 10 ms of CPU per run
// (counter cpu_ms).
#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/setup/config/fail2ban.hpp"
#include "system/setup/config/file_ops.hpp"
#include "system/setup/config/profiles.hpp"
#include "system/setup/config/shell.hpp"
#include "system/setup/config/ssh/hardening.hpp"
#include "system/setup/config/sudo.hpp"

namespace {

namespace config = zerun_server::system::setup::config;
namespace file_ops = config::file_ops;

std::string fixture(const std::string& name)
{
    std::ifstream f(std::string(ZERUN_SOURCE_DIR) + "/tests/fixtures/setup/" + name, std::ios::binary);
    if (!f)
        throw std::runtime_error("missing fixture " + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const std::string SSHD_T = "port 2222\nlistenaddress [::]:2222\nlistenaddress 0.0.0.0:2222\npermitrootlogin no\n"
                           "passwordauthentication no\nallowtcpforwarding no\n";

std::size_t one_run(const std::string& sshd, const std::string& jail, const std::string& profile,
                    const std::string& dot_profile, const std::string& bashrc)
{
    std::size_t bytes = 0;
    std::vector<std::string> lines = file_ops::split_lines(sshd);
    config::ssh::hardening::apply_sshd_hardening(lines, 2222, "no");
    bytes += file_ops::join_lines(lines).size();
    config::ssh::hardening::check_effective_sshd_settings(SSHD_T, 2222, "no");

    bytes += file_ops::join_lines(config::fail2ban::derive_jail_local(file_ops::split_lines(jail), 2222)).size();

    lines = file_ops::split_lines(profile);
    config::profiles::apply_login_banner(lines);
    bytes += file_ops::join_lines(lines).size();
    lines = file_ops::split_lines(dot_profile);
    config::profiles::apply_root_banner(lines);
    bytes += file_ops::join_lines(lines).size();
    lines = file_ops::split_lines(dot_profile);
    config::profiles::apply_admin_banner(lines);
    bytes += file_ops::join_lines(lines).size();

    lines = file_ops::split_lines(bashrc);
    config::shell::apply_history_rules(lines);
    bytes += file_ops::join_lines(lines).size();

    bytes += config::sudo::DEFAULTS_CONTENT.size() + config::sudo::admin_content("deploy").size();
    return bytes;
}

void BM_ConfigRunTextEdits(benchmark::State& state)
{
    const std::string sshd = fixture("sshd_config.debian12");
    const std::string jail = fixture("jail.conf.debian12");
    const std::string profile = fixture("profile.debian12");
    const std::string dot_profile = fixture("root.profile.debian12");
    const std::string bashrc = fixture("bash.bashrc.debian12");
    double cpu = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        benchmark::DoNotOptimize(one_run(sshd, jail, profile, dot_profile, bashrc));
        cpu += cpu_seconds() - start;
    }
    state.counters["cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
    state.counters["target_ms"] = 10;
}
BENCHMARK(BM_ConfigRunTextEdits)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
