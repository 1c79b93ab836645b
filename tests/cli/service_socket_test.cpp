// The socket steps of the service start, on paths in a temporary directory.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/server.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"

namespace fs = std::filesystem;
using namespace zerun_server::cli::server;
using zerun_server::Error;

namespace {

class ServiceSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zerun-sock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/zerun-server.sock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    bool running() { return zerun_server::runtime::block_on(service_already_running(path_)); }

    // Binds (and closes again) under the umask: the socket has its mode whatever the umask.
    void bind_under_umask(mode_t mask)
    {
        mode_t old = umask(mask);
        {
            Listener l = bind_service_socket(path_);
            struct stat st {};
            EXPECT_EQ(lstat(path_.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0660u);
        }
        umask(old);
    }

    std::string dir_;
    std::string path_;
};

} // namespace

TEST_F(ServiceSocket, ProbeAnswersOnlyForAListener)
{
    EXPECT_FALSE(running()); // nothing there
    {
        Listener l = bind_service_socket(path_);
        EXPECT_TRUE(running());
    }
    EXPECT_TRUE(fs::is_socket(path_));
    EXPECT_FALSE(running()); // left behind by a listener that is gone
    fs::remove(path_);
    std::ofstream(path_) << "x";
    EXPECT_FALSE(running());
}

TEST_F(ServiceSocket, ProbeCountsARefusedSocketAsRunning)
{
    // A socket that an unprivileged process may not connect to still belongs to someone.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    Listener l = bind_service_socket(path_);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        boost::asio::io_context ctx;
        auto f = boost::asio::co_spawn(ctx, service_already_running(path_), boost::asio::use_future);
        ctx.run();
        _exit(f.get() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ServiceSocket, StaleEntriesAreRemovedButNotALink)
{
    EXPECT_NO_THROW(remove_stale_socket(path_)); // nothing to remove
    { Listener l = bind_service_socket(path_); }
    remove_stale_socket(path_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    std::ofstream(path_) << "x";
    remove_stale_socket(path_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));

    zerun_test::LogCapture logs;
    fs::create_symlink(dir_ + "/elsewhere", path_);
    try {
        remove_stale_socket(path_);
        ADD_FAILURE() << "link removed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Refusing to remove symlink " + path_);
    }
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_TRUE(logs->contains(zerun_server::log::Level::error, "zerun_server::cli::server",
                               "Socket path is a symlink: " + path_));
    fs::remove(path_);

    fs::create_directory(path_);
    try {
        remove_stale_socket(path_);
        ADD_FAILURE() << "directory removed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Is a directory (os error 21)");
    }
}

TEST_F(ServiceSocket, BindGivesTheModeWhateverTheUmask)
{
    bind_under_umask(0077);
    // Bound already: the address is in use.
    try {
        Listener a = bind_service_socket(path_);
        Listener b = bind_service_socket(path_);
        ADD_FAILURE() << "bound twice";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Address already in use (os error 98)");
    }
    // A missing directory.
    try {
        bind_service_socket(dir_ + "/missing/x.sock");
        ADD_FAILURE() << "bound";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    }
}

TEST_F(ServiceSocket, TheSocketIsNeverReachableWithAnotherMode)
{
    // The bind makes the file with the umask's mode; under 000 that is 0777 until the mode is
    // set. The socket must come to its path only with its final mode: by a rename, never by a
    // create at the path itself.
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, dir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB), 0);
    bind_under_umask(0);
    std::vector<std::string> at_path;
    alignas(inotify_event) char buf[8192];
    ssize_t n = read(in, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        std::string name = ev->len ? ev->name : "";
        if (name == "zerun-server.sock")
            at_path.push_back(ev->mask & IN_MOVED_TO ? "moved" : ev->mask & IN_CREATE ? "created" : "attrib");
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    close(in);
    EXPECT_EQ(at_path, std::vector<std::string>{"moved"});
    // Only the socket is left beside it: the private directory it was bound in is gone.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir_))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"zerun-server.sock"});
}
