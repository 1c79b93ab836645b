// The program logger: enabled lines written from 8 threads into a temporary log directory (the
// target is at least 200000 lines a second), and the cost of a record whose level is disabled
// (the target is under 20 ns). Also the configuration watcher's stop, which every root command
// pays at exit.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "config/store.hpp"
#include "log.hpp"
#include "tools/logger.hpp"

using namespace zerun_server;
using tools::logger::FileLogger;
using tools::logger::FileLoggerOptions;

namespace {

std::string make_temp_dir()
{
    char tmpl[] = "/tmp/zerun-logger-bench-XXXXXX";
    return ::mkdtemp(tmpl);
}

struct Installed {
    std::string dir = make_temp_dir();
    std::shared_ptr<FileLogger> sink;

    explicit Installed(std::string_view spec)
    {
        FileLoggerOptions o;
        o.dir = dir;
        o.spec = tools::logger::parse_log_spec_or_throw(spec);
        sink = std::make_shared<FileLogger>(std::move(o));
        log::set_sink(sink, sink->spec().max_level());
    }
    ~Installed()
    {
        log::clear_sink();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::mutex setup_mutex;
std::unique_ptr<Installed> shared_logger;

} // namespace

// 8 threads writing through the facade into one file, as the service's workers do.
static void BM_EnabledLines8Threads(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        std::lock_guard lock(setup_mutex);
        shared_logger = std::make_unique<Installed>("info");
    }
    // Google Benchmark starts the threads' timing together, after this setup.
    long n = 0;
    for (auto _ : state) {
        ZLOG_INFO("zerun_server::service::api", "Log entry recorded for {} ({}) number {}", "backup.sh", "info", n);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        std::lock_guard lock(setup_mutex);
        shared_logger.reset();
    }
}
BENCHMARK(BM_EnabledLines8Threads)->Threads(8)->UseRealTime()->MinTime(1.0);

// A debug record while the level specification says info: stopped by the facade's level test before
// any text is formed.
static void BM_DisabledRecord(benchmark::State& state)
{
    Installed logger("info");
    long n = 0;
    for (auto _ : state) {
        ZLOG_DEBUG("zerun_server::cli::dispatch", "CLI command details for `{}`: {}", "trim", n);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(BM_DisabledRecord);

// A debug record of a module left at info while another module is at debug: the level test
// passes, the module test of the level specification stops it.
static void BM_DisabledRecordByModule(benchmark::State& state)
{
    Installed logger("info,zerun_server::cli=debug");
    long n = 0;
    for (auto _ : state) {
        ZLOG_DEBUG("zerun_server::config::watcher", "Config watcher accepted event kind={} paths={}", "x", n);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(BM_DisabledRecordByModule);

// Starting and stopping the configuration watcher: the stop wakes the thread at once instead of
// waiting out its 200 ms receive.
static void BM_WatcherStartStop(benchmark::State& state)
{
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/config.yml") << "log_level: info\n";
    for (auto _ : state) {
        config::store::ConfigStore store(dir + "/config.yml");
        store.load();
        store.stop_watcher();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_WatcherStartStop)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
