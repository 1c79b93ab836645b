#pragma once
// The managed host that the benchmarks against the fake management server share, set up inside
// the sandbox: no proxy, a test CA as the only trust store, the build's management-server name
// on 127.0.0.1, a fixed machine identity and the group zerun.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "manager/downloader/url.hpp"
#include "support/bench_support.hpp"
#include "tests/support/sandbox.hpp"

namespace zerun_bench {

// Writes the CA and the server's certificate and key (server.pem, server.key) into pki and makes
// the host trust that CA alone. False (with a message) when it is not in a network namespace of
// its own or a step failed.
inline bool prepare_managed_host(const std::string& pki)
{
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    // Neither the namespace of the process that started the sandbox nor (when it could be read)
    // that of the host's init: inside, /proc/1 is the sandbox's own first process.
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/ns/net", ec).string();
    const char* outer = std::getenv("ZERUN_BENCH_OUTER_NETNS");
    const char* host_init = std::getenv("ZERUN_HOST_INIT_NETNS");
    if (self.empty() || outer == nullptr || self == outer ||
        (host_init != nullptr && *host_init != '\0' && self == fmt::format("net:[{}]", host_init))) {
        fmt::print(stderr, "not in a network namespace of its own\n");
        return false;
    }
    const std::string host = zerun_server::manager::downloader::manager_host();
    const std::string key_spec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script = fmt::format(
        "set -e; mkdir -p {0}; cd {0}; "
        "openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null; "
        "openssl req {1} -keyout server.key -out server.csr -subj /CN={2} 2>/dev/null; "
        "printf 'subjectAltName=DNS:{2}\\n' > ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext 2>/dev/null; "
        "rm -f /etc/ssl/certs/ca-certificates.crt /etc/hosts; cp ca.pem /etc/ssl/certs/ca-certificates.crt; "
        "printf '127.0.0.1 localhost {2}\\n' > /etc/hosts\n{3}",
        pki, key_spec, host, zerun_test::MANAGED_HOST_SETUP);
    if (std::system(script.c_str()) != 0) {
        fmt::print(stderr, "test PKI setup failed\n");
        return false;
    }
    return true;
}

// The main of such a benchmark: run again inside the sandbox, there prepare the host and run
// the benchmarks; the exit status. The caller stops its server after it.
inline int managed_host_main(int argc, char** argv, const char* name, bool overlay_usr, bool (*prepare)())
{
    if (int status = enter_sandbox(argc, argv, name, overlay_usr); status != -1)
        return status;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!prepare())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace zerun_bench
