// The service under load and at rest, run as the host runs it (the real binary, as root), inside
// the test sandbox (tests/support/sandbox.sh: private mounts over /etc, /var, /run, /srv, /tmp and
// /var/log and a private network namespace), so the host's socket, log and configuration are
// never touched. Needs root.
//
// The floor is a trivial multi-threaded epoll server in a process of its own (one thread per
// processor, each with its own epoll set) that answers every request with the service's 200
// answer and writes nothing. Service and floor rounds alternate, the same client threads (started
// once, one connection each to either server) drive both, and the figures are medians over the
// rounds. Each benchmark runs with the program log on the disk the sandbox's state lives on and
// again on a tmpfs.
//
// - KeepAlive16: 16 clients on keep-alive connections posting entries one after the other.
//   entries_per_s and floor_per_s per round, ratio = service over floor (target: at least 0.5),
//   p50/p99 latency of one request, cpu_us_per_entry = the service's CPU time per recorded entry
//   (target: at most 15) and floor_cpu_us_per_answer the floor's per answer, lost = entries
//   answered but missing from the log (must be 0).
// - Concurrent256: 256 connections open at once, each posting its share; the same figures.
// - Memory256: 256 connections posting for ZERUN_BENCH_MEMORY_SECONDS seconds (60 by default);
//   the service's resident memory sampled each second (target: levels off under 12 MiB).
// - CliRoundTrip: one `zerun-server log` against `curl --unix-socket` posting the same body, in
//   alternating rounds (target: within 1.5 times curl).
// - IdleRss: resident memory of a freshly started, idle service (target: under 10 MiB).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "support/bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zerun_bench::median;

constexpr const char* SOCK = "/run/zerun-server.sock";
constexpr const char* FLOOR_SOCK = "/run/bench-floor.sock";
constexpr const char* LOG_DIR = "/var/log/zerun";
constexpr const char* LOG_FILE = "/var/log/zerun/zerun.log";
constexpr int ROUNDS = 7;

const std::string ANSWER = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 56\r\n\r\n"
                           R"({"success":true,"message":null,"data":{"recorded":true}})";

int devnull()
{
    static int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

pid_t spawn(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, devnull(), 0);
    posix_spawn_file_actions_adddup2(&fa, devnull(), 1);
    std::vector<char*> args = zerun_bench::c_argv(argv);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int wait_status(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int connect_socket(const char* path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Where one complete request or answer ends in the buffer, or npos.
std::size_t message_end(const std::string& in)
{
    const std::size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos)
        return std::string::npos;
    const std::size_t cl = in.find("Content-Length: ");
    const std::size_t len = cl != std::string::npos && cl < head ? std::stoul(in.substr(cl + 16)) : 0;
    return in.size() >= head + 4 + len ? head + 4 + len : std::string::npos;
}

// A minimal keep-alive client: one request written, one whole answer read.
class Client {
public:
    Client() = default;
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(const char* path)
    {
        close();
        fd_ = connect_socket(path);
        return fd_ >= 0;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        in_.clear();
    }
    bool ok() const { return fd_ >= 0; }

    bool post(const std::string& request)
    {
        for (std::size_t off = 0; off < request.size();) {
            ssize_t n = ::write(fd_, request.data() + off, request.size() - off);
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        for (;;) {
            std::size_t end = message_end(in_);
            if (end != std::string::npos) {
                bool good = in_.compare(0, 12, "HTTP/1.1 200") == 0;
                in_.erase(0, end);
                return good;
            }
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

std::string request_for(const std::string& body)
{
    return fmt::format("POST /log HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       body.size(), body);
}

// ---- The floor: a multi-threaded epoll server in a process of its own ------------------------

void floor_thread(int listener)
{
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN | EPOLLEXCLUSIVE;
    lev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
    std::unordered_map<int, std::string> in;
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0)
                    continue;
                epoll_event cev{};
                cev.events = EPOLLIN;
                cev.data.fd = c;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                in[c];
                continue;
            }
            char buf[8192];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0) {
                if (r < 0 && errno == EAGAIN)
                    continue;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                in.erase(fd);
                continue;
            }
            std::string& pending = in[fd];
            pending.append(buf, static_cast<std::size_t>(r));
            std::string out;
            for (std::size_t end; (end = message_end(pending)) != std::string::npos;) {
                pending.erase(0, end);
                out += ANSWER;
            }
            if (!out.empty())
                (void)!::write(fd, out.data(), out.size());
        }
    }
}

pid_t start_floor()
{
    ::unlink(FLOOR_SOCK);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, FLOOR_SOCK, sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            threads.emplace_back(floor_thread, fd);
        floor_thread(fd);
        _exit(0);
    }
    ::close(fd);
    return pid;
}

// ---- The service ------------------------------------------------------------------------------

pid_t g_service = -1;
pid_t g_floor = -1;
std::string g_medium = "disk";

pid_t start_service()
{
    pid_t pid = spawn({ZERUN_BINARY, "service"});
    for (int i = 0; i < 400; ++i) {
        int fd = connect_socket(SOCK);
        if (fd >= 0) {
            ::close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "service_bench: the service did not start\n");
    std::exit(1);
}

void stop_service(pid_t pid)
{
    ::kill(pid, SIGKILL);
    wait_status(pid);
}

// The service's CPU time so far (all its threads), in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Name:   123 kB" field of /proc/PID/status.
long status_kib(pid_t pid, const std::string& name)
{
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Lines of the program log that contain the text.
long count_lines(const std::string& text)
{
    std::ifstream f(LOG_FILE);
    std::string line;
    long n = 0;
    while (std::getline(f, line))
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

// ---- Clients, started once ------------------------------------------------------------------------

// Threads with one connection each to the service and to the floor. A round runs every thread
// against one of them for a number of requests (or until a deadline) and collects the answered
// count and each request's latency.
class ClientPool {
public:
    explicit ClientPool(int clients) : clients_(clients)
    {
        for (int i = 0; i < clients; ++i)
            threads_.emplace_back([this, i] { run(i); });
    }
    ~ClientPool()
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            ++generation_;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

    struct Result {
        long answered = 0;
        long attempted = 0;
        double seconds = 0;
        std::vector<double> latencies_us;
    };

    // Every client posts `per_client` entries (or, with a deadline, until it passes) to the path.
    Result round(const char* path, int per_client, const std::string& tag, Clock::time_point deadline = {},
                 bool keep_latencies = true)
    {
        std::unique_lock lock(mutex_);
        path_ = path;
        per_client_ = per_client;
        tag_ = tag;
        deadline_ = deadline;
        keep_latencies_ = keep_latencies;
        done_ = 0;
        result_ = Result{};
        start_ = Clock::now();
        ++generation_;
        cv_.notify_all();
        done_cv_.wait(lock, [&] { return done_ == clients_; });
        result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return std::move(result_);
    }

    // Connections to the service are made again (it was restarted).
    void service_restarted() { service_epoch_.fetch_add(1); }

    long sequence() const { return sequence_.load(); }

private:
    void run(int index)
    {
        Client service, floor;
        long service_epoch = -1;
        unsigned seen = 0;
        for (;;) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (quit_)
                return;
            const std::string path = path_;
            const int per_client = per_client_;
            const std::string tag = tag_;
            const auto deadline = deadline_;
            const bool keep = keep_latencies_;
            lock.unlock();

            const bool to_floor = path == FLOOR_SOCK;
            Client& client = to_floor ? floor : service;
            if (!to_floor && service_epoch != service_epoch_.load()) {
                service.close();
                service_epoch = service_epoch_.load();
            }
            if (!client.ok())
                client.connect(path.c_str());
            long answered = 0, attempted = 0;
            std::vector<double> latencies;
            if (keep)
                latencies.reserve(static_cast<std::size_t>(per_client));
            for (int i = 0; client.ok() && (deadline == Clock::time_point{} ? i < per_client : Clock::now() < deadline);
                 ++i) {
                std::string body = fmt::format(R"({{"level":"info","caller":"{}","message":"entry {} of client {}"}})",
                                               tag, sequence_.fetch_add(1), index);
                const std::string request = request_for(body);
                ++attempted;
                const auto t0 = Clock::now();
                if (!client.post(request)) {
                    client.close();
                    break;
                }
                if (keep)
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                ++answered;
            }
            lock.lock();
            result_.answered += answered;
            result_.attempted += attempted;
            result_.latencies_us.insert(result_.latencies_us.end(), latencies.begin(), latencies.end());
            if (++done_ == clients_)
                done_cv_.notify_all();
        }
    }

    const int clients_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cv_, done_cv_;
    unsigned generation_ = 0;
    bool quit_ = false;
    std::string path_, tag_;
    int per_client_ = 0;
    Clock::time_point deadline_{}, start_{};
    bool keep_latencies_ = true;
    int done_ = 0;
    Result result_;
    std::atomic<long> service_epoch_{0};
    std::atomic<long> sequence_{0};
};

ClientPool& pool16()
{
    static ClientPool pool(16);
    return pool;
}

ClientPool& pool256()
{
    static ClientPool pool(256);
    return pool;
}

// Alternating rounds of the service and the floor with the same clients.
void against_floor(benchmark::State& state, ClientPool& pool, int per_client, const std::string& tag)
{
    std::vector<double> ratios, service_rates, floor_rates, service_lat, floor_lat;
    long answered = 0, refused = 0, floor_answered = 0;
    double cpu = 0, floor_cpu = 0;
    const long before = count_lines(tag + ":");
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            const double cpu0 = cpu_seconds(g_service);
            ClientPool::Result s = pool.round(SOCK, per_client, tag);
            cpu += cpu_seconds(g_service) - cpu0;
            const double floor_cpu0 = cpu_seconds(g_floor);
            ClientPool::Result f = pool.round(FLOOR_SOCK, per_client, "floor");
            floor_cpu += cpu_seconds(g_floor) - floor_cpu0;
            floor_answered += f.answered;
            answered += s.answered;
            refused += s.attempted - s.answered;
            const double srate = static_cast<double>(s.answered) / s.seconds;
            const double frate = static_cast<double>(f.answered) / f.seconds;
            service_rates.push_back(srate);
            floor_rates.push_back(frate);
            ratios.push_back(srate / frate);
            service_lat.insert(service_lat.end(), s.latencies_us.begin(), s.latencies_us.end());
            floor_lat.insert(floor_lat.end(), f.latencies_us.begin(), f.latencies_us.end());
        }
    }
    const double ratio = median(ratios);
    state.counters["entries_per_s"] = median(service_rates);
    state.counters["floor_per_s"] = median(floor_rates);
    state.counters["ratio"] = ratio;
    state.counters["p50_us"] = zerun_bench::percentile(service_lat, 0.50);
    state.counters["p99_us"] = zerun_bench::percentile(service_lat, 0.99);
    state.counters["floor_p50_us"] = zerun_bench::percentile(floor_lat, 0.50);
    state.counters["floor_p99_us"] = zerun_bench::percentile(floor_lat, 0.99);
    state.counters["cpu_us_per_entry"] = answered > 0 ? cpu * 1e6 / static_cast<double>(answered) : 0;
    // What the same socket traffic costs a server that does nothing else: the part of the
    // service's figure that no work of its own can remove.
    state.counters["floor_cpu_us_per_answer"] =
        floor_answered > 0 ? floor_cpu * 1e6 / static_cast<double>(floor_answered) : 0;
    state.counters["lost"] = static_cast<double>(answered - (count_lines(tag + ":") - before));
    state.counters["refused"] = static_cast<double>(refused);
    state.SetLabel(fmt::format("log on {}, {}, ratio {}", g_medium, zerun_bench::machine_load(),
                               ratio >= 0.5 ? "at least 0.5" : "below 0.5"));
}

void BM_KeepAlive16(benchmark::State& state) { against_floor(state, pool16(), 2000, "keepalive16-" + g_medium); }

void BM_Concurrent256(benchmark::State& state) { against_floor(state, pool256(), 100, "concurrent256-" + g_medium); }

void BM_Memory256(benchmark::State& state)
{
    const char* env = std::getenv("ZERUN_BENCH_MEMORY_SECONDS");
    const int seconds = env ? std::max(4, std::atoi(env)) : 60;
    std::vector<long> samples;
    long answered = 0;
    for (auto _ : state) {
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling.load()) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                samples.push_back(status_kib(g_service, "VmRSS"));
            }
        });
        ClientPool::Result r = pool256().round(SOCK, 0, "memory256", Clock::now() + std::chrono::seconds(seconds), false);
        answered += r.answered;
        sampling.store(false);
        sampler.join();
    }
    if (samples.size() < 4) {
        state.SkipWithError("too few samples");
        return;
    }
    const long max = *std::max_element(samples.begin(), samples.end());
    const long mid = samples[samples.size() / 2];
    const long end = samples.back();
    state.counters["rss_first_kib"] = static_cast<double>(samples.front());
    state.counters["rss_mid_kib"] = static_cast<double>(mid);
    state.counters["rss_end_kib"] = static_cast<double>(end);
    state.counters["rss_max_kib"] = static_cast<double>(max);
    state.counters["entries"] = static_cast<double>(answered);
    // Levelled off: the second half grows by less than 5 % of where it started.
    const bool level = end <= mid + mid / 20;
    state.SetLabel(fmt::format("{} s, {}, {} {}", seconds, zerun_bench::machine_load(),
                               level ? "levels off" : "still growing",
                               max < 12 * 1024 ? "under 12 MiB" : "at 12 MiB or more"));
}

void BM_CliRoundTrip(benchmark::State& state)
{
    std::vector<double> ratios, cli, curl;
    const std::string body = R"({"level":"info","caller":"roundtrip","message":"one round trip"})";
    for (auto _ : state) {
        const double z = zerun_bench::seconds_of({ZERUN_BINARY, "log", "-c", "roundtrip", "info", "one round trip"});
        const double c = zerun_bench::seconds_of({"curl", "-sf", "-o", "/dev/null", "--unix-socket", SOCK, "-H",
                                                  "content-type: application/json", "-d", body, "http://localhost/log"});
        state.SetIterationTime(z);
        ratios.push_back(z / c);
        cli.push_back(z);
        curl.push_back(c);
    }
    state.counters["curl_us"] = median(curl) * 1e6;
    state.counters["ratio"] = median(ratios);
    state.SetLabel(median(ratios) <= 1.5 ? "within 1.5x curl" : "above 1.5x curl");
}

void BM_IdleRss(benchmark::State& state)
{
    stop_service(g_service);
    g_service = start_service();
    pool16().service_restarted();
    pool256().service_restarted();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long kib = 0;
    for (auto _ : state)
        kib = status_kib(g_service, "VmRSS");
    state.counters["rss_kib"] = static_cast<double>(kib);
    // Resident pages of its own (heap, stacks) apart from the mapped files (the program and its
    // shared libraries, most of which a program linked the same way that does nothing has too).
    state.counters["anon_kib"] = static_cast<double>(status_kib(g_service, "RssAnon"));
    state.counters["file_kib"] = static_cast<double>(status_kib(g_service, "RssFile"));
    state.counters["threads"] = static_cast<double>(status_kib(g_service, "Threads"));
    state.SetLabel(kib >= 0 && kib < 10 * 1024 ? "under 10 MiB" : "10 MiB or more");
}

// Puts the program log on the medium ("disk": the sandbox's state directory; "tmpfs": a tmpfs
// over the log directory) and restarts the service there when it changes.
void use_medium(const std::string& medium)
{
    if (medium == g_medium)
        return;
    stop_service(g_service);
    if (medium == "tmpfs") {
        if (::mount("tmpfs", LOG_DIR, "tmpfs", 0, "mode=0755") != 0)
            std::perror("service_bench: tmpfs over the log directory");
    } else {
        ::umount(LOG_DIR);
    }
    g_medium = medium;
    g_service = start_service();
    pool16().service_restarted();
    pool256().service_restarted();
}

template <class F>
void on(const std::string& medium, F f, benchmark::State& state)
{
    use_medium(medium);
    f(state);
}

void register_all()
{
    for (const std::string medium : {"disk", "tmpfs"}) {
        benchmark::RegisterBenchmark(("BM_KeepAlive16/" + medium).c_str(),
                                     [medium](benchmark::State& s) { on(medium, BM_KeepAlive16, s); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark(("BM_Concurrent256/" + medium).c_str(),
                                     [medium](benchmark::State& s) { on(medium, BM_Concurrent256, s); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_Memory256/disk", [](benchmark::State& s) { on("disk", BM_Memory256, s); })
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_CliRoundTrip", [](benchmark::State& s) { on("disk", BM_CliRoundTrip, s); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(30);
    benchmark::RegisterBenchmark("BM_IdleRss", [](benchmark::State& s) { on("disk", BM_IdleRss, s); })->Iterations(1);
}

} // namespace

int main(int argc, char** argv)
{
    if (const int status = zerun_bench::enter_sandbox(argc, argv, "service_bench"); status >= 0)
        return status;
    ::signal(SIGPIPE, SIG_IGN);
    ::mkdir(LOG_DIR, 0755);
    g_floor = start_floor();
    if (g_floor < 0) {
        std::perror("service_bench: floor server");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    g_medium = "disk";
    g_service = start_service();
    // The library ends the process itself when the filter matches nothing: the service goes too.
    std::atexit([] { ::kill(g_service, SIGKILL); });
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_service(g_service);
    ::kill(g_floor, SIGKILL);
    wait_status(g_floor);
    // The clients' threads hold connections; end without waiting for them.
    std::fflush(stdout);
    _exit(0);
}
