// The final error report at exit.

#include <gtest/gtest.h>

#include <string>

#include "error.hpp"

using zerun_server::Error;
using zerun_server::format_error_report;

// The layout depends on the number of causes: none leaves out the "Caused by" part, one is
// indented without a number, and several are numbered from 0, the outermost first.
TEST(FinalReport, CausesAreListedBelowTheMessage)
{
    EXPECT_EQ(format_error_report(Error("Service already running")), "Error: Service already running\n");
    EXPECT_EQ(format_error_report(Error("File not found /x").context("You need write permission on the file to trim it")),
              "Error: You need write permission on the file to trim it\n\nCaused by:\n    File not found /x\n");
    EXPECT_EQ(format_error_report(Error("line one\nline two").context("Outer")),
              "Error: Outer\n\nCaused by:\n    line one\n    line two\n");
    EXPECT_EQ(format_error_report(Error("root").context("middle").context("Outer")),
              "Error: Outer\n\nCaused by:\n    0: middle\n    1: root\n");
    // A further line of a numbered cause lines up with the text after "1: ", seven columns in.
    EXPECT_EQ(format_error_report(Error("a\nb").context("middle").context("Outer")),
              "Error: Outer\n\nCaused by:\n    0: middle\n    1: a\n       b\n");

    // Eleven causes, 0 to 10, below the outer message, are enough to reach a two-digit number.
    // Numbers are right-aligned, so 10 gets one leading space less than 9.
    Error deep("cause 10");
    for (int i = 9; i >= 0; --i)
        deep = deep.context("cause " + std::to_string(i));
    deep = deep.context("Outer");
    std::string report = format_error_report(deep);
    EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
}
