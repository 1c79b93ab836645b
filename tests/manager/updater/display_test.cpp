// The operator lines of the remote files manager: standard output unless quiet (warnings too),
// always a log record.
#include <gtest/gtest.h>

#include "manager/updater/display.hpp"
#include "support/capture.hpp"

using namespace zerun_server::manager::updater;
using zerun_server::log::Level;

TEST(Display, PrintsUnlessQuietAndAlwaysLogs)
{
    // The message text is the same in the four cases, so a difference in outcome can come only
    // from the function called and the quiet flag.
    struct Case {
        bool warning;
        bool quiet;
        std::string out;
        Level level;
    } cases[] = {
        {false, false, "Installed /usr/bin/z_a (version 1.2)\n", Level::info},
        {false, true, "", Level::info},
        {true, false, "Installed /usr/bin/z_a (version 1.2)\n", Level::warn},
        {true, true, "", Level::warn},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the count of exactly one record below tied to that
        // case's single call.
        zerun_test::LogCapture logs;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (c.warning)
            display_warning(c.quiet, "Installed /usr/bin/z_a (version 1.2)");
        else
            display_info(c.quiet, "Installed /usr/bin/z_a (version 1.2)");
        // The captured error text must stay empty for warnings as well, which shows that
        // display_warning differs from display_info in log level and not in output stream.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.warning << c.quiet;
        EXPECT_EQ(err, "");
        auto records = logs->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].target, "zerun_server::manager::updater::display");
        EXPECT_EQ(records[0].message, "Installed /usr/bin/z_a (version 1.2)");
    }
}
