/*
 * Pits the file lock against real competitors: forked children take it while the test process
 * probes it, waits for it or times out. Holder plays the second process and is steered through
 * pipes, and locked_by_someone puts the question to the kernel through its own descriptor instead
 * of relying on the lock object. Besides exclusion, the tests follow the lock file itself, which
 * has to vanish on release but stay when a holder is killed or a waiter gives up.
 */
#include "tools/files/lock.hpp"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files_support.hpp"

namespace files = zerun_server::tools::files;
using zerun_server::Error;
using zerun_server::ErrorKind;
using namespace files_test;

namespace {

// A second process that takes the lock, reports it through a pipe and holds it until told to go
// (or until it is killed).
class Holder {
public:
    explicit Holder(const std::string& lock_path)
    {
        // The child reports through ready and then blocks reading go. No byte is ever sent through
        // go: closing its write end is the signal.
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child has to close its inherited copy of go[1]. A pipe reports end of file once no
        // write end is open, so with that copy left its read would never return.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            try {
                auto lock = files::acquire_file_lock(lock_path);
                char c = 'L';
                if (::write(ready[1], &c, 1) != 1)
                    ::_exit(2);
                ::read(go[0], &c, 1);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char c = 0;
        // Blocks until the child has the lock, so a constructed Holder means a held lock. If the
        // child fails, its exit closes the last write end of ready and this read returns 0 instead
        // of 1.
        if (::read(ready[0], &c, 1) != 1)
            throw std::runtime_error("holder did not get the lock");
        ::close(ready[0]);
    }
    ~Holder()
    {
        // The order matters: waitpid would block forever on a child that still sits in its read.
        release();
        wait();
    }
    // Closing the pipe ends the child's read, and its lock object is then destroyed before
    // ::_exit(0). Further calls do nothing because go_ is -1 by then.
    void release()
    {
        if (go_ >= 0) {
            ::close(go_);
            go_ = -1;
        }
    }
    // SIGKILL cannot be caught, so the child's lock object is never destroyed; the kernel drops
    // the lock with the descriptor. The child still has to be reaped by wait().
    void kill() { ::kill(pid_, SIGKILL); }
    int wait()
    {
        // Reaps once and keeps the status, so the destructor may call this again after a test has
        // done so.
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    int status_ = 0;
};

// An flock lock belongs to the open file description, so this fresh open conflicts even with a
// lock held by the calling process. Without O_CREAT the probe cannot create the file, and a file
// that cannot be opened counts as not locked.
bool locked_by_someone(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

TEST(FileLock, WaitsForAnotherProcessAndRemovesTheLockFileOnRelease)
{
    TempDir tmp;
    std::string lock_path = tmp / "app.log.lock";
    Holder holder(lock_path);
    EXPECT_TRUE(locked_by_someone(lock_path));

    // Atomic because the test thread reads it while the waiter may be writing it.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto lock = files::acquire_file_lock(lock_path);
        got = true;
        EXPECT_EQ(lock.path(), lock_path);
        EXPECT_EQ(lstat_of(lock_path).st_mode & 07777, 0600u);
    });
    // A waiter that starts late only makes the next check weaker; it cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got) << "granted while the other process held the lock";
    holder.release();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_FALSE(exists(lock_path));
}

TEST(FileLock, ADeadHolderFreesTheLock)
{
    TempDir tmp;
    std::string lock_path = tmp / "scan.lock";
    Holder holder(lock_path);
    holder.kill();
    // Once waitpid has returned, the child is gone and its descriptors are closed, so the lock is
    // already free when it is requested below.
    holder.wait();
    EXPECT_TRUE(exists(lock_path)) << "the dead holder's file stays until the next release";
    {
        auto lock = files::acquire_file_lock(lock_path);
        EXPECT_TRUE(locked_by_someone(lock_path));
    }
    EXPECT_FALSE(exists(lock_path));
}

TEST(FileLock, ExcludesAcrossProcessesAlthoughTheFileIsRemovedOnRelease)
{
    // Each process increments a counter by reading, pausing and writing it back. Any two holders
    // at once lose increments; with the file removed on every release, a waiter granted the old
    // unlinked file must notice and start over.
    TempDir tmp;
    std::string lock_path = tmp / "counter.lock";
    std::string counter = tmp / "counter";
    write_file(counter, "0");
    constexpr int processes = 4, rounds = 40;
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Both ways out of the child end in ::_exit, so it never returns into the test and
            // forks further children or runs the checks a second time.
            try {
                for (int i = 0; i < rounds; ++i) {
                    auto lock = files::acquire_file_lock(lock_path);
                    // If two holders both read 7 here, both write 8 and one increment is lost, so
                    // the final sum falls below 4 * 40 = 160.
                    int value = std::stoi(read_file(counter));
                    ::usleep(200);
                    write_file(counter, std::to_string(value + 1));
                }
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // WEXITSTATUS means something only after a normal exit, hence WIFEXITED first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_file(counter), std::to_string(processes * rounds));
    EXPECT_FALSE(exists(lock_path));
}

TEST(FileLock, OpenFailuresAreReturnedAndNothingIsLocked)
{
    TempDir tmp;
    write_file(tmp / "target", "x");
    ::symlink((tmp / "target").c_str(), (tmp / "app.lock").c_str());
    EXPECT_EQ(outcome([&] { files::acquire_file_lock(tmp / "app.lock"); }),
              "invalid_input|Failed to open file is a symlink");
    EXPECT_FALSE(locked_by_someone(tmp / "target"));
    EXPECT_EQ(outcome([&] { files::acquire_file_lock(tmp / "missing/app.lock"); }),
              "not_found|Failed to open directory");
    EXPECT_EQ(in_child([&] { files::acquire_file_lock(tmp / "app2.lock"); }, true),
              "permission_denied|Failed to open file");
}

TEST(FileLock, BoundedWaitGivesUp)
{
    TempDir tmp;
    std::string lock_path = tmp / "busy.lock";
    Holder holder(lock_path);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { files::acquire_file_lock(lock_path, std::chrono::milliseconds(150)); }),
              "other|Timed out waiting for lock " + lock_path);
    // Only the lower bound is checked, since scheduling can delay the return by any amount.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(exists(lock_path)) << "the holder's file is not removed by a waiter giving up";
}

TEST(FileLock, AsyncAcquireWaitsOnTheBlockingPool)
{
    TempDir tmp;
    namespace rt = zerun_server::runtime;
    std::string lock_path = tmp / "async.lock";
    auto holder = std::make_unique<Holder>(lock_path);
    // The release has to come from another thread, because block_on occupies this one until the
    // lock is granted.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder->release();
    });
    auto lock = rt::block_on(files::acquire_file_lock_async(lock_path));
    releaser.join();
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(locked_by_someone(lock_path));
    // Released by hand while the object is still alive, so the file's removal does not depend on
    // the destructor.
    lock.release_file_lock();
    EXPECT_FALSE(exists(lock_path));
}

} // namespace
