// The clean-up of the temporary directory judges files by their local calendar date, under a
// fixed time zone, so a file from 23:59 yesterday goes and one from 00:00 today stays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "error.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/temp.hpp"

using namespace zerun_server;
using zerun_server::log::Level;
namespace fs = std::filesystem;

namespace {

const std::string TEMP_LOG = "zerun_server::tools::files::temp";

// Sets TZ for the test's lifetime.
class FixedZone {
public:
    explicit FixedZone(const char* zone)
    {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned. localtime_r is not required to look at TZ itself, hence the tzset
        // calls here and in the destructor.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~FixedZone()
    {
        // A variable that was unset is unset again, which is not the same as setting it to an
        // empty string.
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// Local midnight starting today, in the zone in force.
std::time_t local_midnight_today()
{
    std::time_t now = std::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving applies at midnight; the flag taken from the
    // present moment could be wrong on the day the clocks change.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Sets access and modification time to the given second. It returns void because ASSERT_EQ needs
// that in a helper.
void write_dated(const std::string& path, std::time_t when)
{
    // The unnamed stream is closed at the end of this statement. A write flushed any later would
    // replace the time set below.
    std::ofstream(path) << "x";
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

std::set<std::string> names(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

} // namespace

TEST(CleanupTempDir, RemovesRegularFilesOfAnyOtherLocalDate)
{
    // Far from UTC so a comparison of UTC dates would judge the edge files wrongly.
    for (const char* zone : {"Pacific/Kiritimati", "America/Adak"}) {
        SCOPED_TRACE(zone);
        // Has to come before the midnight calculation, which depends on the zone. The old zone
        // returns at the end of each pass, and also when the test is skipped.
        FixedZone fixed(zone);
        zerun_test::TempDir tmp;
        const std::string dir = tmp.path() + "/tmp/";
        fs::create_directory(dir);
        const std::time_t midnight = local_midnight_today();
        const std::time_t now = std::time(nullptr);
        // A run exactly at local midnight would see the "now" file on another date.
        if (now - midnight < 5 || midnight + 86400 - now < 5)
            GTEST_SKIP() << "too close to local midnight";

        write_dated(dir + "last_minute_yesterday", midnight - 60);
        write_dated(dir + "first_second_today", midnight);
        write_dated(dir + "now", now);
        // A day plus an hour reaches tomorrow's date even when today has 25 hours. A future date
        // is as much another date as a past one.
        write_dated(dir + "tomorrow", midnight + 86400 + 3600);
        write_dated(dir + "last_year", now - 366 * 86400);
        fs::create_directory(dir + "old_dir");
        write_dated(dir + "old_dir/inner", now - 366 * 86400);
        // The directory's own times are set after its inner file is written, because adding an
        // entry updates them.
        struct timeval tv[2] = {{now - 366 * 86400, 0}, {now - 366 * 86400, 0}};
        ASSERT_EQ(::utimes((dir + "old_dir").c_str(), tv), 0);
        // The link may be made before its target exists. The target is an old regular file and is
        // removed for its own date, while the link stays behind, dangling.
        fs::create_symlink(dir + "last_year_target", dir + "old_link");
        write_dated(dir + "last_year_target", now - 366 * 86400);
        ::mkfifo((dir + "old_fifo").c_str(), 0600);

        zerun_test::LogCapture logs;
        runtime::block_on(tools::files::temp::cleanup_temp_dir(dir));
        EXPECT_EQ(names(dir), (std::set<std::string>{"first_second_today", "now", "old_dir", "old_link", "old_fifo"}));
        EXPECT_TRUE(fs::exists(dir + "old_dir/inner"));
        // The four are last_minute_yesterday, tomorrow, last_year and last_year_target. The file
        // inside old_dir is neither removed nor counted.
        EXPECT_TRUE(logs->contains(Level::info, TEMP_LOG, "4 tmp-files deleted"));
        EXPECT_TRUE(logs->contains(Level::info, TEMP_LOG, "Skipping symlink " + dir + "old_link"));

        // Nothing left to remove: no count record at all.
        logs->clear();
        runtime::block_on(tools::files::temp::cleanup_temp_dir(dir));
        // The link is still in the directory and may be logged again, so only the count message is
        // ruled out, not every record.
        for (const auto& r : logs->records())
            EXPECT_EQ(r.message.find("tmp-files deleted"), std::string::npos) << r.message;
    }
}

TEST(CleanupTempDir, MissingDirectoryIsCreatedAndALinkedOneRefused)
{
    zerun_test::TempDir tmp;
    // Both "a" and "tmp" are missing, so the parent has to be created as well.
    const std::string dir = tmp.path() + "/a/tmp/";
    zerun_test::LogCapture logs;
    runtime::block_on(tools::files::temp::cleanup_temp_dir(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(logs->records().empty());

    // A link in place of the directory: nothing behind it is touched.
    const std::string target = tmp.path() + "/elsewhere";
    fs::create_directory(target);
    // Three days old, so it would be deleted if the clean-up followed the link.
    write_dated(target + "/old", std::time(nullptr) - 3 * 86400);
    const std::string link = tmp.path() + "/linked";
    fs::create_directory_symlink(target, link);
    try {
        runtime::block_on(tools::files::temp::cleanup_temp_dir(link));
        ADD_FAILURE() << "a linked temporary directory was cleaned";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "temporary directory is a symlink");
        EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    }
    EXPECT_TRUE(fs::exists(target + "/old"));
    EXPECT_TRUE(logs->contains(Level::warn, TEMP_LOG, link + " is a symlink. Skipping deletion"));
}

TEST(CleanupTempDir, UnreadableDirectoryFailsWithThePlainError)
{
    // Permission bits do not stop root, so mode 0 would produce no error there.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every directory";
    zerun_test::TempDir tmp;
    const std::string dir = tmp.path() + "/closed";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0);
    try {
        runtime::block_on(tools::files::temp::cleanup_temp_dir(dir));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::permission_denied);
        // The error has to arrive bare, with no further causes attached.
        EXPECT_TRUE(e.causes().empty()) << e.message();
    }
    ::chmod(dir.c_str(), 0700);
}
