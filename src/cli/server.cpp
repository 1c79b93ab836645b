#include "cli/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/privilege.hpp"
#include "error.hpp"
#include "log.hpp"
#include "service/api/mod.hpp"
#include "service/scheduler.hpp"

namespace zerun_server::cli::server {

namespace {

namespace asio = boost::asio;
constexpr std::string_view TARGET = "zerun_server::cli::server";

} // namespace

runtime::Task<void> run_service()
{
    tools::privilege::ensure_root();
    ZLOG_INFO(TARGET, "Starting Zerun service");
    const std::string path(SERVICE_SOCKET_PATH);
    if (co_await service_already_running(path)) {
        ZLOG_ERROR(TARGET, "Service already running");
        throw Error("Service already running");
    }
    service::scheduler::start_scheduler();
    remove_stale_socket(path);
    Listener listener = bind_service_socket(path);
    service::api::Router router = service::api::build_api_router();
    std::exception_ptr failure;
    try {
        co_await service::api::serve_router(std::move(listener), std::move(router));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw to_error(failure).context("Starting UDS server failed");
}

runtime::Task<bool> service_already_running(std::string path)
{
    asio::local::stream_protocol::socket probe(co_await asio::this_coro::executor);
    auto [ec] = co_await probe.async_connect(asio::local::stream_protocol::endpoint(path),
                                             asio::as_tuple(asio::use_awaitable));
    if (!ec)
        co_return true; // closed at once, nothing sent
    const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
    if (err == EACCES || err == EPERM) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0)
            co_return S_ISSOCK(st.st_mode);
        co_return errno != ENOENT;
    }
    co_return false;
}

void remove_stale_socket(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw Error::os(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        ZLOG_ERROR(TARGET, "Socket path is a symlink: {}", path);
        throw Error(fmt::format("Refusing to remove symlink {}", path));
    }
    if (::unlink(path.c_str()) != 0)
        throw Error::os(errno);
}

namespace {

// Removes the private directory (and the socket file in it, if still there) on every way out.
struct PrivateDir {
    std::string dir;
    std::string inside;
    ~PrivateDir()
    {
        if (!inside.empty())
            ::unlink(inside.c_str());
        if (!dir.empty())
            ::rmdir(dir.c_str());
    }
};

} // namespace

Listener bind_service_socket(const std::string& path)
{
    // The bind creates the socket file with the process's umask (0777 under umask 000), and the
    // umask cannot be changed for one thread alone. So the socket is bound inside a directory
    // only root can enter, given its mode there and then renamed into place: at its real path it
    // never has any other mode.
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    PrivateDir priv;
    std::string dir_template = fmt::format("{}/.{}.XXXXXX", parent == "/" ? "" : parent, name);
    if (::mkdtemp(dir_template.data()) == nullptr)
        throw Error::os(errno);
    priv.dir = dir_template;
    const std::string inside = priv.dir + "/s";

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (inside.size() >= sizeof addr.sun_path || path.size() >= sizeof addr.sun_path)
        throw Error::os(ENAMETOOLONG);
    std::memcpy(addr.sun_path, inside.data(), inside.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw Error::os(errno);
    Listener listener(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw Error::os(errno);
    priv.inside = inside;
    if (::listen(fd, SOMAXCONN) != 0)
        throw Error::os(errno);
    // By path, after the bind: the mode is exactly this, whatever the umask made of it.
    if (::chmod(inside.c_str(), SOCKET_MODE) != 0)
        throw Error::os(errno);
    // Never over something that appeared at the path meanwhile: that is an address in use.
    if (::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        throw Error::os(errno == EEXIST ? EADDRINUSE : errno);
    priv.inside.clear();
    return listener;
}

} // namespace zerun_server::cli::server
