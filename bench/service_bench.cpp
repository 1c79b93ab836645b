// The service under load and at rest, run as the host runs it (the real binary, as root), inside
// a private mount namespace with tmpfs over /run, /var/log and /srv and an overlay over /etc, so
// the host's socket, log and configuration are never touched. Needs root.
//
// - BM_KeepAlive16: 16 clients on keep-alive connections posting entries one after the other;
//   items_per_second is entries recorded per second (target: at least 30000). `lost` counts
//   entries answered but missing from the log (must be 0).
// - BM_FloorKeepAlive16: the same clients against a trivial server in this process that only
//   answers, for what the machine allows at the moment of the run.
// - BM_Concurrent256: 256 connections open at once, each posting its share; `lost` as above.
// - BM_CliRoundTrip vs BM_CurlRoundTrip: one `zerun-server log` against `curl --unix-socket`
//   posting the same body (target: within 1.5 times curl).
// - BM_IdleRss: resident memory of a freshly started, idle service (target: under 10 MiB).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

constexpr const char* INSIDE_ENV = "ZERUN_BENCH_PRIVATE_MOUNTS";
constexpr const char* SOCK = "/run/zerun-server.sock";
constexpr const char* LOG_FILE = "/var/log/zerun/zerun.log";

std::string self_dir()
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    self[n] = 0;
    std::string s(self);
    return s.substr(0, s.rfind('/'));
}

std::string zerun_binary() { return self_dir() + "/../zerun-server"; }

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
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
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

constexpr const char* FLOOR_SOCK = "/run/bench-floor.sock";

int connect_socket(const char* path = SOCK)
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

// A minimal keep-alive client: one request written, one whole answer read.
class Client {
public:
    explicit Client(const char* path = SOCK) : fd_(connect_socket(path)) {}
    ~Client()
    {
        if (fd_ >= 0)
            ::close(fd_);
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
            std::size_t end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t cl = in_.find("Content-Length: ");
                std::size_t len = cl != std::string::npos && cl < end ? std::stoul(in_.substr(cl + 16)) : 0;
                if (in_.size() >= end + 4 + len) {
                    bool good = in_.compare(0, 12, "HTTP/1.1 200") == 0;
                    in_.erase(0, end + 4 + len);
                    return good;
                }
            }
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string in_;
};

std::string request_for(const std::string& body)
{
    return fmt::format("POST /log HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       body.size(), body);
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

pid_t g_service = -1;

pid_t start_service()
{
    pid_t pid = spawn({zerun_binary(), "service"});
    for (int i = 0; i < 400; ++i) {
        int fd = connect_socket();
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

// Runs `clients` threads, each on its own connection posting `per_client` entries tagged with
// the tag; gives the number answered with 200.
long load(int clients, int per_client, const std::string& tag, std::atomic<long>& sequence, const char* path = SOCK)
{
    std::atomic<long> answered{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            Client client(path);
            ready.fetch_add(1);
            while (ready.load() < clients)
                std::this_thread::yield();
            if (!client.ok())
                return;
            for (int i = 0; i < per_client; ++i) {
                std::string body = fmt::format(R"({{"level":"info","caller":"{}","message":"entry {}"}})", tag,
                                               sequence.fetch_add(1));
                if (!client.post(request_for(body)))
                    return;
                answered.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    return answered.load();
}

void BM_KeepAlive16(benchmark::State& state)
{
    std::atomic<long> seq{0};
    long answered = 0;
    const long before = count_lines("keepalive16:");
    for (auto _ : state)
        answered += load(16, 2000, "keepalive16", seq);
    state.SetItemsProcessed(answered);
    state.counters["lost"] = static_cast<double>(answered - (count_lines("keepalive16:") - before));
    state.counters["refused"] = static_cast<double>(seq.load() - answered);
}

// The floor of this machine for the same clients: a trivial single-threaded poll(2) server in
// this process that answers every request with the same bytes, writing nothing anywhere.
void floor_server(int listener)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 56\r\n\r\n"
                               R"({"success":true,"message":null,"data":{"recorded":true}})";
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::string> in(1);
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (i == 0) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    in.emplace_back();
                }
                continue;
            }
            char buf[8192];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                in.erase(in.begin() + static_cast<long>(i));
                continue;
            }
            in[i].append(buf, static_cast<std::size_t>(n));
            for (;;) {
                std::size_t end = in[i].find("\r\n\r\n");
                if (end == std::string::npos)
                    break;
                std::size_t cl = in[i].find("Content-Length: ");
                std::size_t len = cl != std::string::npos && cl < end ? std::stoul(in[i].substr(cl + 16)) : 0;
                if (in[i].size() < end + 4 + len)
                    break;
                in[i].erase(0, end + 4 + len);
                (void)!::write(fds[i].fd, answer.data(), answer.size());
            }
        }
    }
}

void BM_FloorKeepAlive16(benchmark::State& state)
{
    static bool started = [] {
        ::unlink(FLOOR_SOCK);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, FLOOR_SOCK, sizeof a.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0)
            return false;
        std::thread(floor_server, fd).detach();
        return true;
    }();
    if (!started) {
        state.SkipWithError("floor server did not start");
        return;
    }
    std::atomic<long> seq{0};
    long answered = 0;
    for (auto _ : state)
        answered += load(16, 2000, "floor", seq, FLOOR_SOCK);
    state.SetItemsProcessed(answered);
}

void BM_Concurrent256(benchmark::State& state)
{
    std::atomic<long> seq{0};
    long answered = 0;
    const long before = count_lines("concurrent256:");
    for (auto _ : state)
        answered += load(256, 100, "concurrent256", seq);
    state.SetItemsProcessed(answered);
    state.counters["lost"] = static_cast<double>(answered - (count_lines("concurrent256:") - before));
    state.counters["refused"] = static_cast<double>(seq.load() - answered);
}

void BM_CliRoundTrip(benchmark::State& state)
{
    for (auto _ : state)
        if (wait_status(spawn({zerun_binary(), "log", "-c", "roundtrip", "info", "one round trip"})) != 0)
            state.SkipWithError("zerun-server log failed");
}

void BM_CurlRoundTrip(benchmark::State& state)
{
    for (auto _ : state)
        if (wait_status(spawn({"curl", "-sf", "-o", "/dev/null", "--unix-socket", SOCK, "-H",
                               "content-type: application/json", "-d",
                               R"({"level":"info","caller":"roundtrip","message":"one round trip"})",
                               "http://localhost/log"})) != 0)
            state.SkipWithError("curl failed");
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

void BM_IdleRss(benchmark::State& state)
{
    stop_service(g_service);
    g_service = start_service();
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

BENCHMARK(BM_KeepAlive16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FloorKeepAlive16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Concurrent256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CliRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_CurlRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_IdleRss)->Iterations(1);

bool private_mounts()
{
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        ::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0 ||
        ::mount("tmpfs", "/srv", "tmpfs", 0, "mode=0755") != 0)
        return false;
    ::mkdir("/run/bench-etc", 0700);
    ::mkdir("/run/bench-etc/upper", 0755);
    ::mkdir("/run/bench-etc/work", 0700);
    return ::mount("overlay", "/etc", "overlay", 0,
                   "lowerdir=/etc,upperdir=/run/bench-etc/upper,workdir=/run/bench-etc/work") == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "service_bench: needs root (the service runs as root, in private mounts)\n");
        return 0;
    }
    if (!std::getenv(INSIDE_ENV)) {
        ::setenv(INSIDE_ENV, "1", 1);
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return 1;
        self[n] = 0;
        std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--mount"),
                                const_cast<char*>("--propagation"), const_cast<char*>("private"),
                                const_cast<char*>("--"), self};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("service_bench: unshare");
        return 1;
    }
    if (!private_mounts()) {
        std::perror("service_bench: private mounts");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    g_service = start_service();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_service(g_service);
    return 0;
}
