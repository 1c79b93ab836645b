// The locale file editor: which line counts as the wanted locale, and what the file becomes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "system/setup/bootstrap.hpp"
#include "system/setup/config/file_ops.hpp"

using namespace zerun_server::system::setup;
using Lines = std::vector<std::string>;

namespace {

const std::string DE = "de_DE.UTF-8 UTF-8";
const std::string EN = "en_GB.UTF-8 UTF-8";

struct LineCase {
    const char* what;
    Lines lines;
    Lines expected;
    bool changed;
};

} // namespace

TEST(EnableLocaleLine, RecognisesTheWantedLineAndTouchesOnlyTheFirst)
{
    const std::vector<LineCase> cases = {
        {"commented with a blank", {"# " + DE}, {DE}, true},
        {"commented without a blank", {"#" + DE}, {DE}, true},
        {"two hashes, blanks around", {"##   " + DE + "   "}, {DE}, true},
        {"a tab and Unicode white space", {"#\t\u00a0" + DE + "\u3000"}, {DE}, true},
        {"a stray carriage return", {DE + "\r"}, {DE}, true},
        {"already exact", {"# C.UTF-8 UTF-8", DE}, {"# C.UTF-8 UTF-8", DE}, false},
        {"only the first of two", {"# " + DE, "# " + DE}, {DE, "# " + DE}, true},
        {"the first is exact, a later one stays", {DE, "# " + DE}, {DE, "# " + DE}, false},
        {"empty list", {}, {DE}, true},
        {"another locale only: appended", {"# " + EN}, {"# " + EN, DE}, true},
        {"inner blanks differ: appended", {"# de_DE.UTF-8  UTF-8"}, {"# de_DE.UTF-8  UTF-8", DE}, true},
        {"a blank before the hash: appended", {" # " + DE}, {" # " + DE, DE}, true},
        {"another charset: appended", {"# de_DE ISO-8859-1"}, {"# de_DE ISO-8859-1", DE}, true},
    };
    for (const LineCase& c : cases) {
        Lines lines = c.lines;
        EXPECT_EQ(enable_locale_line(lines, DE), c.changed) << c.what;
        EXPECT_EQ(lines, c.expected) << c.what;
    }
}

// The whole edit of a locale file: both lines, then the text written back (none: not written).
TEST(EnableLocaleLine, FileTextAfterBothLines)
{
    struct Case {
        const char* what;
        std::string before;
        std::optional<std::string> after;
    };
    const std::vector<Case> cases = {
        {"both commented", "# " + DE + "\n#" + EN + "\n", DE + "\n" + EN + "\n"},
        {"both present", "# C.UTF-8 UTF-8\n" + DE + "\n" + EN + "\n", std::nullopt},
        {"neither, no final line feed", "# C.UTF-8 UTF-8", "# C.UTF-8 UTF-8\n" + DE + "\n" + EN + "\n"},
        {"empty", "", DE + "\n" + EN + "\n"},
        {"only the second", EN + "\n", EN + "\n" + DE + "\n"},
        {"CRLF lines", "# " + DE + "\r\n# " + EN + "\r\n", DE + "\n" + EN + "\n"},
        // The joined lines end with a line feed already: none is added.
        {"an empty last line", "# " + DE + "\n# " + EN + "\n\n", DE + "\n" + EN + "\n"},
    };
    for (const Case& c : cases) {
        Lines lines = config::file_ops::split_lines(c.before);
        bool changed = false;
        for (std::string_view wanted : WANTED_LOCALE_LINES)
            changed = enable_locale_line(lines, wanted) || changed;
        EXPECT_EQ(changed, c.after.has_value()) << c.what;
        if (c.after) {
            EXPECT_EQ(locale_file_text(lines), *c.after) << c.what;
        }
    }
}
