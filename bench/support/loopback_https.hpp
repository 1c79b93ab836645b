#pragma once
// The tests' Python HTTPS server on 127.0.0.1 for the download benchmarks, with a CA and a
// certificate for 127.0.0.1 made at start in a directory of its own (removed at stop).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

extern char** environ;

namespace zerun_bench {

class LoopbackHttps {
public:
    // Starts the server; false when that failed.
    bool start()
    {
        char tmpl[] = "/tmp/zerun-https-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        if (std::system(fmt::format("cd {0} && openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj "
                                    "/CN=bench-ca 2>/dev/null && openssl req {1} -keyout server.key -out server.csr "
                                    "-subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext "
                                    "&& openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                                    "-out server.pem -days 2 -extfile ext 2>/dev/null",
                                    dir_, ec)
                            .c_str()) != 0)
            return false;
        std::string script = std::string(ZERUN_SOURCE_DIR) + "/tests/tools/https_test_server.py";
        std::string listen = fmt::format("0:{0}/server.pem:{0}/server.key", dir_);
        std::string ready = dir_ + "/ready";
        const char* argv[] = {"python3", script.c_str(), "--ready", ready.c_str(), "--listen", listen.c_str(), nullptr};
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return false;
        for (int i = 0; i < 100 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream f(ready);
        std::string kind;
        return static_cast<bool>(f >> kind >> port_);
    }

    void stop()
    {
        if (pid_ > 1) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // The scratch directory (with ca.pem) and the address of path on the server.
    const std::string& dir() const { return dir_; }
    std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The peer the downloads are compared with: `curl -o` of the same path into the same directory.
inline void curl_command_benchmark(benchmark::State& state, const LoopbackHttps& server, const std::string& path,
                                   std::int64_t size)
{
    std::string cmd =
        fmt::format("curl -sS --fail --cacert {0}/ca.pem -o {0}/curl.out {1}", server.dir(), server.url(path));
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(state.iterations() * size);
}

// main() of a download benchmark: no proxy, the server up around the registered benchmarks.
inline int run_with_server(int argc, char** argv, LoopbackHttps& server, const std::function<void()>& started)
{
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!server.start()) {
        fmt::print(stderr, "could not start the loopback TLS server\n");
        return 1;
    }
    started();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.stop();
    return 0;
}

} // namespace zerun_bench
