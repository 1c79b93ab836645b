// The socket steps of the service start, on paths in a temporary directory.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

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
    mode_t old = umask(0077);
    {
        Listener l = bind_service_socket(path_);
        struct stat st {};
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
    umask(old);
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
