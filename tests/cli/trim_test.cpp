// The `trim` command run for real inside the sandbox, as root and as an unprivileged user.

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.hpp"

using zerun_test::Sandbox;
using zerun_test::zerun_binary;

namespace {

std::string bin() { return zerun_binary(); }

} // namespace

TEST(TrimCommand, RootKeepsTheLastLinesInPlace)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    auto r = box.run("set -e; printf '1\\n2\\r\\n3\\n4\\n5' > /var/log/app.log; chmod 0640 /var/log/app.log; "
                     "ino=$(stat -c %i /var/log/app.log); " +
                     bin() + " trim --file /var/log/app.log --lines 3; "
                     "test \"$ino\" = \"$(stat -c %i /var/log/app.log)\"; stat -c %a /var/log/app.log; "
                     "od -An -c /var/log/app.log | tr -s ' '; test ! -e /var/log/app.log.lock");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Trim completed for /var/log/app.log with 3 lines\n640\n 3 \\n 4 \\n 5 \\n\n");
    EXPECT_EQ(r.err, "");
}

TEST(TrimCommand, DefaultKeepsTenThousandLines)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    auto r = box.run("set -e; seq 1 10005 > /tmp/big.log; " + bin() +
                     " trim --file /tmp/big.log; wc -l < /tmp/big.log; head -1 /tmp/big.log");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Trim completed for /tmp/big.log with 10000 lines\n10000\n6\n");
}

TEST(TrimCommand, ZeroLinesEmptiesTheFile)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    auto r = box.run("set -e; seq 1 5 > /tmp/z.log; " + bin() + " trim --file /tmp/z.log --lines 0; stat -c %s /tmp/z.log");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Trim completed for /tmp/z.log with 0 lines\n0\n");
}

TEST(TrimCommand, UnprivilegedUser)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // A root-owned file the user may read but not write, and a file of the user's own.
    ASSERT_EQ(box.run("seq 1 5 > /tmp/root.log; chmod 0644 /tmp/root.log").status, 0);
    auto denied = box.run(bin() + " trim --file /tmp/root.log --lines 1", 65534);
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.out, "");
    EXPECT_EQ(denied.err, "Error: You need write permission on the file to trim it\n\nCaused by:\n    Write "
                          "permission denied for /tmp/root.log\n");
    EXPECT_EQ(box.run("wc -l < /tmp/root.log").out, "5\n");

    auto own = box.run("set -e; seq 1 5 > /tmp/mine.log; " + bin() + " trim --file /tmp/mine.log --lines 2; cat /tmp/mine.log",
                       65534);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, "Trim completed for /tmp/mine.log with 2 lines\n4\n5\n");
    EXPECT_EQ(own.err, ""); // no logger, no warning
}

TEST(TrimCommand, RefusalsBeforeAnythingIsTouched)
{
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    struct Case {
        std::string setup;
        std::string args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"mkfifo /tmp/fifo", "--file /tmp/fifo",
         "Error: You need write permission on the file to trim it\n\nCaused by:\n    /tmp/fifo is not a regular "
         "file\n"},
        {"", "--file /etc/app.log", "Error: trim path is not allowed\n"},
        {"", "--file /var/log", "Error: trim path is not allowed\n"},
        {"", "--file /var/log/../etc/passwd",
         "Error: trim path validation failed\n\nCaused by:\n    trim path must not contain traversal components\n"},
        {"", "--file var/log/x", "Error: trim path validation failed\n\nCaused by:\n    trim path must be absolute\n"},
        {"ln -s /etc/passwd /tmp/link.log", "--file /tmp/link.log",
         "Error: You need write permission on the file to trim it\n\nCaused by:\n    Failed to open /tmp/link.log "
         "for writing: Too many levels of symbolic links (os error 40)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = box.run((c.setup.empty() ? "" : c.setup + "; ") + "timeout 10 " + bin() + " trim " + c.args, 65534);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(TrimCommand, WorksWithoutProc)
{
#ifdef ZERUN_SANITIZE_BUILD
    // The sanitizer runtime reads its stack bounds and maps from /proc; without it it reports
    // errors that are not there. The normal build runs this.
    GTEST_SKIP() << "needs a process without /proc, which the sanitizer runtime cannot work with";
#endif
    ZERUN_REQUIRE_SANDBOX();
    Sandbox box;
    // A container or chroot without /proc: the file is still found, checked and trimmed.
    auto r = box.run("set -e; seq 1 5 > /tmp/np.log; mount -t tmpfs -o ro,size=4k none /proc; " + bin() +
                     " trim --file /tmp/np.log --lines 2; cat /tmp/np.log");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Trim completed for /tmp/np.log with 2 lines\n4\n5\n");
    // (A sanitizer build may warn that it cannot read its own name without /proc.)
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}
