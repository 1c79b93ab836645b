// The logger on its fixed paths (/etc/zerun/config.yml, /var/log/zerun), inside the sandbox: this
// test program runs itself there, with the clock of the run set by libfaketime.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/dispatch.hpp"
#include "config/store.hpp"
#include "error.hpp"
#include "support/helpers.hpp"
#include "support/sandbox.hpp"
#include "tools/logger.hpp"

// The part that runs inside: start the logger as the main body does, write, stop the watcher.
TEST(LoggerFixedPathsInside, StartWriteStop)
{
    ZERUN_REQUIRE_INNER();
    try {
        zerun_server::cli::dispatch::start_program_logger();
    } catch (const zerun_server::Error& e) {
        std::printf("init failed: %s\n", e.message().c_str());
        return;
    }
    ZLOG_INFO("zerun_server::cli::dispatch", "inside run {}", ::getpid() > 0 ? "ok" : "");
    zerun_server::tools::logger::log_custom_entry("Critical", "backup.sh", "disk full");
    zerun_server::config::store::stop_config_watcher();
    std::printf("logged\n");
}

TEST(LoggerFixedPaths, StartsOnTheSystemPathsAndRotatesAcrossMidnight)
{
    ZERUN_REQUIRE_SANDBOX();
    zerun_test::Sandbox box;
    // faketime preloads its library, which AddressSanitizer would otherwise refuse.
    const std::string run = zerun_test::inner_command("LoggerFixedPathsInside.StartWriteStop",
                                                      "ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 TZ=UTC "
                                                      "FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f '@{}'");
    auto at = [&](const char* when) {
        std::string s = run;
        s.replace(s.find("{}"), 2, when);
        return s;
    };
    auto r = box.run("set -e; mkdir -p /etc/zerun; printf 'log_level: info\\n' > /etc/zerun/config.yml; " +
                     at("2025-03-01 23:59:50") + "; " + at("2025-03-02 00:00:05"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("logged"), std::string::npos) << r.out;
    const std::string dir = box.state_dir() + "/log/zerun";
    const std::string old_day = zerun_test::read_file(dir + "/zerun.2025-03-01.log");
    const std::string current = zerun_test::read_file(dir + "/zerun.log");
    EXPECT_EQ(old_day.rfind("2025-03-01T23:59:5", 0), 0u) << old_day; // the faked clock advances
    EXPECT_NE(old_day.find(" [INFO] inside run ok\n"), std::string::npos) << old_day;
    EXPECT_NE(old_day.find(" [ERROR] backup.sh: disk full\n"), std::string::npos) << old_day;
    EXPECT_EQ(current.rfind("2025-03-02T00:00:0", 0), 0u) << current;
    EXPECT_NE(current.find(" [INFO] inside run ok\n"), std::string::npos) << current;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/zerun.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(LoggerFixedPaths, ConfigurationDecidesWhetherTheLoggerStarts)
{
    ZERUN_REQUIRE_SANDBOX();
    const std::string run = zerun_test::inner_command("LoggerFixedPathsInside.StartWriteStop");
    {
        // No /etc/zerun at all: logging starts at info, silently.
        zerun_test::Sandbox box;
        auto r = box.run("rm -rf /etc/zerun; " + run);
        EXPECT_NE(r.out.find("logged"), std::string::npos) << r.out << r.err;
        const std::string log = zerun_test::read_file(box.state_dir() + "/log/zerun/zerun.log");
        EXPECT_NE(log.find(" [INFO] inside run ok\n"), std::string::npos) << log;
    }
    {
        // An invalid specification: no logger, and the message names the problem.
        zerun_test::Sandbox box;
        auto r = box.run("mkdir -p /etc/zerun; printf 'log_level: \"zerun server=debug\"\\n' > /etc/zerun/config.yml; " +
                         run);
        EXPECT_NE(r.out.find("init failed: Failed to parse log specification: ignoring invalid part in log spec "
                             "'zerun server' (contains a whitespace)"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_FALSE(std::filesystem::exists(box.state_dir() + "/log/zerun/zerun.log"));
    }
    {
        // The log directory replaced by a symbolic link: nothing is written through it.
        zerun_test::Sandbox box;
        auto r = box.run("mkdir -p /tmp/elsewhere; ln -s /tmp/elsewhere /var/log/zerun; " + run +
                         "; ls -A /tmp/elsewhere | wc -l");
        EXPECT_NE(r.out.find("init failed: "), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("\n0\n"), std::string::npos) << r.out;
    }
}
