#pragma once
// The command `service`: the host's long-running management service on its Unix socket.

#include <string>
#include <string_view>

#include "runtime.hpp"
#include "tools/sys.hpp"

namespace zerun_server::cli::server {

inline constexpr std::string_view SERVICE_SOCKET_PATH = "/var/run/zerun-server.sock";
// Only root and members of the group root may connect.
inline constexpr unsigned SOCKET_MODE = 0660;

// A listening socket's descriptor, closed when dropped.
using Listener = tools::sys::UniqueFd;

// The whole command: privilege check, probe, schedule, socket, then serving until the process
// ends. Returns only on a failure.
runtime::Task<void> run_service();

// True when another process serves the socket at the path (a connection is accepted, or refused
// for lack of permission at what is a socket).
runtime::Task<bool> service_already_running(std::string path);

// Removes a left-over socket file (any kind of file but a symbolic link, which is refused and
// kept). A missing path is fine.
void remove_stale_socket(const std::string& path);

// A listening Unix stream socket bound at the path, given SOCKET_MODE.
Listener bind_service_socket(const std::string& path);

} // namespace zerun_server::cli::server
