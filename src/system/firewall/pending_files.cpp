// TEMPORARY stand-ins, see pending_files.hpp.
#include "system/firewall/pending_files.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include "error.hpp"
#include "tools/text.hpp"
namespace zerun_server::tools::files {
// O_NOFOLLOW refuses a symlink as the last path component only. The mode matters just when flags
// create a file, and the caller must close the descriptor.
PendingFd open_beneath_root(std::string_view path, int flags, unsigned mode)
{
    int fd = ::open(std::string(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    // errno is saved at once, before building the Error could change it.
    if (fd < 0) { int e = errno; throw Error(kind_of_errno(e), "Failed to open file"); }
    return {fd};
}
std::string read_file_beneath_root(std::string_view path)
{
    int fd = open_beneath_root(path, O_RDONLY, 0).fd;
    std::string out; char buf[65536]; ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    ::close(fd);
    if (!text::is_valid_utf8(out)) throw Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    return out;
}
// Walks upwards from the parent: /etc/iptables/rules.v4 checks /etc/iptables, then /etc. The file
// itself is not examined, and an ancestor that lstat cannot read is passed over.
void ensure_no_symlink_ancestors(std::string_view path)
{
    std::filesystem::path p(path);
    for (auto a = p.parent_path(); !a.empty() && a != a.root_path(); a = a.parent_path()) {
        struct stat st {};
        if (::lstat(a.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error(ErrorKind::invalid_input, "path component is a symlink");
    }
}
// Creates the directory but not the file. Process id and counter keep names apart, so prefix "x"
// gives x.PID.0.tmp, then x.PID.1.tmp.
std::string unique_temp_path(std::string_view prefix)
{
    static std::atomic<unsigned> c{0};
    std::filesystem::create_directories("/srv/zerun/tmp");
    return fmt::format("/srv/zerun/tmp/{}.{}.{}.tmp", prefix, ::getpid(), c++);
}
}
namespace zerun_server::cli::validation {
void ensure_root() { if (geteuid() != 0) throw Error("The operation requires root privileges. Please run the program as root or with sudo."); }
}
