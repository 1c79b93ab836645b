/*
 * Checks how an Error grows and prints: each context call puts a new message on the outside and
 * moves the earlier one to the front of causes(). Formatting and what() give the outermost message
 * alone, while format_error_report prints the whole chain. The kind set on the innermost error
 * must survive the wrapping, whether context is added directly or by with_context around a
 * throwing callable.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error.hpp"

using zerun_server::Error;
using zerun_server::ErrorKind;

TEST(Error, FormatShowsOutermostMessageOnly)
{
    Error e = Error("inner").context("middle").context("outer");
    EXPECT_EQ(fmt::format("{}", e), "outer");
    EXPECT_STREQ(e.what(), "outer");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "inner"}));
}

TEST(Error, FinalReportLayouts)
{
    struct Case {
        Error error;
        const char* expected;
    };
    // A lone cause is indented by four spaces without a number. From two causes on they are
    // numbered from 0, so the second line of "x\ny" gets seven spaces: four plus the width of "1:
    // ".
    const Case cases[] = {
        {Error("alone"), "Error: alone\n"},
        {Error("cause").context("top"), "Error: top\n\nCaused by:\n    cause\n"},
        {Error("two\nlines").context("top"), "Error: top\n\nCaused by:\n    two\n    lines\n"},
        {Error("c1").context("c0").context("top"),
         "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n"},
        {Error("x\ny").context("c0").context("top"),
         "Error: top\n\nCaused by:\n    0: c0\n    1: x\n       y\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zerun_server::format_error_report(c.error), c.expected);
}

TEST(Error, OsErrorsCarryTheirKindThroughContext)
{
    Error e = Error::os(ENOENT).context("Failed to open file");
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    EXPECT_EQ(e.causes().at(0), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::os(EACCES).kind(), ErrorKind::permission_denied);
    EXPECT_EQ(Error::os(EEXIST).kind(), ErrorKind::already_exists);
    EXPECT_EQ(zerun_server::errno_name_text(ELOOP), "ELOOP: Too many levels of symbolic links");
}

TEST(Error, WithContextWrapsThrownErrors)
{
    try {
        zerun_server::with_context("Failed to read x", [] { throw Error(ErrorKind::invalid_data, "bad"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to read x");
        EXPECT_EQ(e.kind(), ErrorKind::invalid_data);
    }
}
