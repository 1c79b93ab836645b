// `firewall update` with full lists against its natural peer: a shell script that feeds the same
// rules to iptables-restore --noflush and ip6tables-restore --noflush and saves both families with
// iptables-save and ip6tables-save. Both run inside the test sandbox (a private network
// namespace, with overlays over /etc), the lists served over TLS on its loopback. Each iteration
// first fills the chains and then times a second run, the daily steady state: full chains
// replaced by full lists. Needs root; skipped otherwise.
//
// The update and the script alternate round by round at 10000, 100000 and 300000 entries per
// family; `ratio` is the median of the rounds' update time over the script's time. Target: the
// update within 1.15 times the shell script at 100000 entries per family, and still completing at
// 300000.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/bench_support.hpp"
#include "system/firewall/blocklist/mod.hpp"

namespace fs = std::filesystem;
using namespace zerun_server::system::firewall;
using namespace zerun_server::system::firewall::blocklist;

namespace {

const fs::path SOURCE_DIR = ZERUN_SOURCE_DIR;

std::string sh(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

void write(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string zerun_binary() { return ZERUN_BINARY; }

// Where the served directory keeps the lists: below the path part of the blocklist address, if
// the build gave it one.
fs::path lists_dir()
{
    std::string_view base = BLOCKLIST_BASE_URL;
    auto host = base.find("://");
    auto slash = host == std::string_view::npos ? std::string_view::npos : base.find('/', host + 3);
    return slash == std::string_view::npos ? fs::path("www") : fs::path("www") / std::string(base.substr(slash + 1));
}

// One state directory per list size: the test CA and server certificate, both lists, the peer's
// two restore scripts.
class Fixture {
public:
    explicit Fixture(std::size_t per_family)
    {
        char tmpl[] = "/tmp/zerun-blocklist-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        fs::create_directories(dir_ / "bin");
        sh("cd " + (dir_ / "pki").string() + " 2>/dev/null || mkdir -p " + (dir_ / "pki").string() + "; cd " +
           (dir_ / "pki").string() +
           " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=bench CA' -keyout ca.key -out ca.pem "
           ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -subj '/CN=blocklist.zerun.invalid' "
           "-keyout server.key -out server.csr >/dev/null 2>&1 && printf 'subjectAltName=DNS:blocklist.zerun.invalid\\n' "
           "> ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
           "-extfile ext.cnf -out server.pem >/dev/null 2>&1");
        write(dir_ / "bin/systemctl", "#!/bin/sh\nexit 0\n");
        fs::permissions(dir_ / "bin/systemctl", fs::perms(0755));

        std::mt19937_64 rng(per_family);
        std::string v4, v6;
        std::vector<BlocklistEntry> entries;
        for (std::size_t i = 0; i < per_family; ++i) {
            std::uint64_t a = rng();
            v4 += fmt::format("{}.{}.{}.{}\n", 1 + (a >> 24) % 223, (a >> 16) & 255, (a >> 8) & 255, a & 255);
            // 17 bytes a line, so 300000 of them still fit one list's size limit.
            v6 += fmt::format("2a{:02x}:{:04x}::\n", (i >> 16) & 0xFF, i & 0xFFFF);
        }
        for (const auto* body : {&v4, &v6}) {
            download::BlocklistBodyParser parser;
            parser.feed(*body);
            for (auto& e : parser.finish())
                entries.push_back(std::move(e));
        }
        write(dir_ / lists_dir() / "aggregated_v4.txt", v4);
        write(dir_ / lists_dir() / "aggregated_v6.txt", v6);
        write(dir_ / "peer/v4.rules", build_blocklist_restore_script(entries, IpFamily::ipv4));
        write(dir_ / "peer/v6.rules", build_blocklist_restore_script(entries, IpFamily::ipv6));
    }
    ~Fixture() { sh("rm -rf " + dir_.string()); }

    // Runs the timed command inside a fresh sandbox after the common start and the fill; gives
    // the seconds the timed command took, or throws with the script's output.
    double timed_run(const std::string& fill, const std::string& timed)
    {
        std::string host_ns = fs::read_symlink("/proc/self/ns/net").string();
        std::string script =
            "set -u\n"
            "[ \"$(readlink /proc/self/ns/net)\" != '" + host_ns + "' ] || { echo 'host namespace'; exit 99; }\n"
            "cat /run/sandbox/pki/ca.pem >> /etc/ssl/certs/ca-certificates.crt\n"
            "echo '127.0.0.1 blocklist.zerun.invalid' >> /etc/hosts\n"
            "mkdir -p /etc/iptables\n"
            "/usr/bin/python3 " + (SOURCE_DIR / "tests/system/firewall/blocklist/serve_lists.py").string() +
            " /run/sandbox/www /run/sandbox/pki/server.pem /run/sandbox/pki/server.key 443 /dev/null "
            "> /run/sandbox/server.out 2>&1 &\n"
            "server=$!\ntrap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT\n"
            "for i in $(seq 200); do grep -q ready /run/sandbox/server.out && break; sleep 0.05; done\n"
            "iptables -w -A INPUT -i lo -j ACCEPT; ip6tables -w -A INPUT -i lo -j ACCEPT\n"
            "Z=" + zerun_binary() + "\n" + fill + "\n"
            "start=$(date +%s%N)\n" + timed + "\nrc=$?\nend=$(date +%s%N)\n"
            "echo \"RESULT $rc $((end - start))\"\n";
        write(dir_ / "run.sh", script);
        std::string out = sh((SOURCE_DIR / "tests/support/sandbox.sh").string() + " --state " + dir_.string() +
                             " -- bash /run/sandbox/run.sh 2>&1");
        auto pos = out.rfind("RESULT ");
        int rc = -1;
        long long ns = 0;
        if (pos == std::string::npos || std::sscanf(out.c_str() + pos, "RESULT %d %lld", &rc, &ns) != 2 || rc != 0)
            throw std::runtime_error("run failed: " + out.substr(out.size() > 4000 ? out.size() - 4000 : 0));
        return static_cast<double>(ns) / 1e9;
    }

private:
    fs::path dir_;
};

Fixture& fixture(std::size_t per_family)
{
    static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
    auto& f = fixtures[per_family];
    if (!f)
        f = std::make_unique<Fixture>(per_family);
    return *f;
}

bool skip_without_root(benchmark::State& state)
{
    if (geteuid() == 0)
        return false;
    state.SkipWithError("needs root for the sandbox");
    return true;
}

const char UPDATE[] = "$Z firewall update >/run/sandbox/update.out 2>&1 || { cat /run/sandbox/update.out; false; }";
const char PEER[] = "iptables-restore -w --noflush < /run/sandbox/peer/v4.rules && "
                    "ip6tables-restore -w --noflush < /run/sandbox/peer/v6.rules && "
                    "iptables-save > /etc/iptables/rules.v4 && ip6tables-save > /etc/iptables/rules.v6";

void BM_UpdateAgainstScript(benchmark::State& state)
{
    if (skip_without_root(state))
        return;
    auto& f = fixture(static_cast<std::size_t>(state.range(0)));
    const std::string peer_fill = std::string("iptables -w -N BLOCKLIST; ip6tables -w -N BLOCKLIST; ") + PEER;
    std::vector<double> ratios, updates, scripts;
    for (auto _ : state) {
        try {
            const double update = f.timed_run(UPDATE, UPDATE);
            const double script = f.timed_run(peer_fill, PEER);
            state.SetIterationTime(update);
            ratios.push_back(update / script);
            updates.push_back(update);
            scripts.push_back(script);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    using zerun_bench::median;
    state.counters["entries_per_family"] = static_cast<double>(state.range(0));
    state.counters["update_s"] = median(updates);
    state.counters["script_s"] = median(scripts);
    state.counters["ratio"] = median(ratios);
}

BENCHMARK(BM_UpdateAgainstScript)->Arg(10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UpdateAgainstScript)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UpdateAgainstScript)->Arg(300000)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
