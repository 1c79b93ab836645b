// The managed-file header: line parsers, local header readers (first 32 lines, 16384 bytes, no
// symbolic links), remote content scans, the power check and the numeric version order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <compare>
#include <fstream>
#include <functional>
#include <string>

#include "error.hpp"
#include "manager/manager_support.hpp"
#include "manager/metadata.hpp"
#include "support/temp_dir.hpp"

using namespace zerun_server::manager::metadata;
using zerun_server::Error;
using zerun_test::TempDir;
using manager_test::write_file;

namespace {

// "ok:{value}" or the error's chain joined with " | ".
std::string result_of(const std::function<std::string()>& fn)
{
    // Turns success and failure into one kind of text, so a table needs a single expected column
    // for both. Exceptions other than Error are not caught and fail the test.
    try {
        return "ok:" + fn();
    } catch (const Error& e) {
        return manager_test::chain(e);
    }
}

// The "ok:" prefix keeps an empty value apart from no value: the first would give "ok:" and the
// second "none".
std::string opt(const std::optional<std::string>& v) { return v ? "ok:" + *v : "none"; }

std::string order_name(std::strong_ordering o)
{
    // Gives the order a name so that it can go through result_of like any other text. What is
    // neither less nor greater is equal, as a strong order has no fourth outcome.
    if (o == std::strong_ordering::less)
        return "less";
    if (o == std::strong_ordering::greater)
        return "greater";
    return "equal";
}

std::string lines(int from, int to, const std::string& prefix = "# line ")
{
    std::string out;
    for (int i = from; i <= to; ++i)
        out += prefix + std::to_string(i) + "\n";
    return out;
}

} // namespace

TEST(HeaderLines, VersionPowerAndPathForms)
{
    // All three parsers see each line, so a row also shows which keys they must ignore. A version
    // or path has to start its line, while a power may stand anywhere in it, as in "echo
    // Power:755". The value ends at white space, which is why "[ 755]" leaves nothing once its
    // bracket is dropped.
    struct Case {
        std::string line;
        std::string version, power, path;
    } cases[] = {
        {"#Version: 2.1.0", "ok:2.1.0", "none", "none"},
        {"Version:2.1 beta", "ok:2.1", "none", "none"},
        {"# Version: 2.1", "none", "none", "none"},  // blank after "#"
        {"#Version : 2.1", "none", "none", "none"},  // blank before the colon
        {"#version: 2.1", "none", "none", "none"},   // keys are case-sensitive
        {"##Version: 2.1", "none", "none", "none"},
        {"x #Version: 2.1", "none", "none", "none"}, // a version line begins with its key
        {"#Version:", "none", "none", "none"},
        {"#Version: \t ", "none", "none", "none"},
        {" \t#Version:\t3.0  \r", "ok:3.0", "none", "none"},
        // No-break space, em space and ideographic space are white space too.
        {"\u00a0#Version:\u20031.2\u3000x", "ok:1.2", "none", "none"},
        {"# Power: [0750]", "none", "ok:0750", "none"},
        {"echo Power:755", "none", "ok:755", "none"},
        {"Power: [ 755]", "none", "none", "none"},
        {"#Power:", "none", "none", "none"},
        {"#Power: ]", "none", "none", "none"},
        {"#Power: [[644]] rest", "none", "ok:644", "none"},
        {"#Power:\u00a0640", "none", "ok:640", "none"},
        {"#Power: 7 5", "none", "ok:7", "none"},
        {"#Power: 755]x", "none", "ok:755", "none"},
        {"a Power: 1 Power: 2", "none", "ok:1", "none"},
        {"#power: 755", "none", "none", "none"},
        {"#Version: 1.0 Power: 700", "ok:1.0", "ok:700", "none"},
        {"#Path: /Commands/", "none", "none", "ok:/Commands/"},
        {"Path: Commands", "none", "none", "ok:Commands"},
        {"#Path:", "none", "none", "none"},
        {"# Path: /x/", "none", "none", "none"},
        {"", "none", "none", "none"},
    };
    for (const auto& c : cases) {
        // The line is printed on failure because the rows have no names.
        EXPECT_EQ(opt(parse_version_line(c.line)), c.version) << c.line;
        EXPECT_EQ(opt(parse_power_line(c.line)), c.power) << c.line;
        EXPECT_EQ(opt(parse_path_line(c.line)), c.path) << c.line;
    }
}

TEST(HeaderRemote, ScansTheWholeContent)
{
    std::string late = lines(1, 40) + "#Version: 3.1\n# Power: 0700\n";
    // In "empty_then_real" a key without a value must not end the search: the scan goes on to the
    // later line that has one.
    struct Case {
        std::string name, content, version, power;
    } cases[] = {
        {"beyond_32_lines", late, "ok:3.1", "ok:0700"},
        {"empty_then_real", "#Version:\nVersion: 2\nPower:\r\nPower: 644\r\n", "ok:2", "ok:644"},
        {"crlf_and_no_final_lf", "#Version: 1.5\r\n#Power: 750", "ok:1.5", "ok:750"},
        {"none", "#!/bin/sh\necho hi\n", "Version line not found in remote content",
         "Power line not found in remote content"},
        {"empty", "", "Version line not found in remote content", "Power line not found in remote content"},
    };
    for (const auto& c : cases) {
        // Finding nothing is an error for both values here. The local power reader instead falls
        // back to 755 for a file without a power line.
        EXPECT_EQ(result_of([&] { return find_remote_version(c.content); }), c.version) << c.name;
        EXPECT_EQ(result_of([&] { return find_remote_power(c.content); }), c.power) << c.name;
    }
}

TEST(HeaderLocal, ReadsTheFirst32LinesOfTheFileOnly)
{
    TempDir tmp;
    std::string header = "#!/bin/sh\n#Version: 1.4.2\n#Path: /Scripts/\n# Power: [0750]\n";
    // A single line of 20000 bytes exceeds the 16384 byte limit while the line count is still at
    // one, so only the byte limit can cause the error.
    std::string sized_line(20000, 'x');
    // A "$" in an expected text stands for the file's path. Missing markers are handled
    // differently: without a power line the result is 755, but without a version or path line the
    // read fails. Only the version and power errors carry the "Failed to read" context.
    struct Case {
        std::string name, content, version, power, path;
    } cases[] = {
        {"full", header + "echo body\n", "ok:1.4.2", "ok:0750", "ok:/Scripts/"},
        {"no_final_lf", "#Path: /a/\n#Version: 9", "ok:9", "ok:755", "ok:/a/"},
        {"crlf", "#Version: 2.0\r\n#Path: /b/\r\nPower: 644\r\n", "ok:2.0", "ok:644", "ok:/b/"},
        {"line_32", lines(1, 31) + "#Version: 3\n#Path: /late/\n", "ok:3", "ok:755", "Path marker missing in header"},
        {"line_33", lines(1, 32) + "#Version: 3\nPower: 700\n#Path: /late/\n",
         "Failed to parse version header | Version line not found in header", "ok:755",
         "Path marker missing in header"},
        {"empty_path_then_path", "#Path:\n#Version: 1\nPath: /c/\n", "ok:1", "ok:755", "ok:/c/"},
        {"too_large", sized_line + "\n#Version: 1\n", "Failed to read $ | Header exceeds maximum size",
         "Failed to read $ | Header exceeds maximum size", "Header exceeds maximum size"},
        // Every line read must be UTF-8, also after the line that was looked for.
        {"not_utf8", "#Version: 1\n#Path: /d/\xff\n", "Failed to read $ | Invalid UTF-8",
         "Failed to read $ | Invalid UTF-8", "Invalid UTF-8"},
    };
    // Writes each case to a file named after it, since the readers take paths and put them into
    // their messages.
    for (const auto& c : cases) {
        std::string p = tmp / c.name;
        write_file(p, c.content);
        // Takes its argument by value, so the table keeps its "$". One replacement is enough
        // because no expected text has more than one.
        auto expect = [&](std::string s) {
            if (auto at = s.find('$'); at != std::string::npos)
                s.replace(at, 1, p);
            return s;
        };
        // The three readers are run on the same file to show that they share the limits on lines
        // and bytes but differ in defaults and context.
        EXPECT_EQ(result_of([&] { return read_local_version(p); }), expect(c.version)) << c.name;
        EXPECT_EQ(result_of([&] { return read_local_power(p); }), expect(c.power)) << c.name;
        EXPECT_EQ(result_of([&] { return header_remote_path(p); }), expect(c.path)) << c.name;
    }
}

TEST(HeaderLocal, MissingFilesAndSymbolicLinks)
{
    TempDir tmp;
    // A valid file with both markers, so that a refusal in the link cases can't be blamed on its
    // content.
    std::string real = tmp / "real";
    write_file(real, "#Version: 1.0\n#Path: /x/\n");
    ASSERT_EQ(::symlink(real.c_str(), (tmp / "link").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
    // Links the directory to itself, so "dirlink/real" is the same file as "real" but reached
    // through a link in the middle of the path.
    ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp / "dirlink").c_str()), 0);
    std::string below_link = tmp / "dirlink/real";

    // A missing file (or one whose metadata cannot be read) has the defaults; the power of a
    // packaged file that is not there is a failure.
    struct Missing {
        // Holds just the cause of the power failure. The version and path results are the same
        // defaults for all three rows.
        std::string path, power_cause;
    } missing[] = {
        {tmp / "missing", "Failed to open file"},
        {tmp / "dangling", "Failed to open file is a symlink"},
        {tmp / "missing/below", "Failed to open directory"},
    };
    for (const auto& m : missing) {
        EXPECT_EQ(result_of([&] { return read_local_version(m.path); }), "ok:0.0.0") << m.path;
        EXPECT_EQ(result_of([&] { return header_remote_path(m.path); }), "ok:/Commands/") << m.path;
        // The cause tells how far opening got: the file itself, a link in its place, or already
        // the directory above it.
        EXPECT_EQ(result_of([&] { return read_local_power(m.path); }), "Failed to read " + m.path + " | " + m.power_cause);
    }
    // An existing file reached through a link is refused by the header reader.
    EXPECT_EQ(result_of([&] { return read_local_version(tmp / "link"); }),
              "Failed to read " + (tmp / "link") + " | Failed to open file is a symlink");
    // The same refusal as for the version, but without the "Failed to read" context. Compare the
    // dangling link above, which gave the default here because there was no file behind it.
    EXPECT_EQ(result_of([&] { return header_remote_path(tmp / "link"); }), "Failed to open file is a symlink");
    // Only the context is compared, as this test leaves open which cause is reported for a link in
    // the middle of the path.
    EXPECT_NE(result_of([&] { return read_local_version(below_link); }).find("Failed to read " + below_link + " | "),
              std::string::npos);
    // Searching from position 0 backwards can match only at the start, so this says that the
    // result is not a success, whatever the error.
    EXPECT_EQ(result_of([&] { return header_remote_path(below_link); }).rfind("ok:", 0), std::string::npos);
    // can_open_file follows links, unlike the header readers: a link to a real file counts as
    // openable, and one that leads nowhere doesn't.
    EXPECT_FALSE(can_open_file(tmp / "dangling"));
    EXPECT_TRUE(can_open_file(tmp / "link"));
}

TEST(Permission, OctalTextsOfAtMostFourBytes)
{
    // Shared start of the digit errors. The length error is compared without it, since it is
    // raised under its own message.
    const std::string invalid = "Invalid remote power string | ";
    // White space is trimmed before the length is checked: " 0750\t" has six bytes but passes as
    // four. A plus sign does count, so "+644" fits and "+0755" is too long. Results are printed in
    // octal without leading zeros, so "0755" gives "755" and "0000" gives "0".
    struct Case {
        std::string power, expected;
    } cases[] = {
        {"0755", "ok:755"},
        {"755", "ok:755"},
        {"0750", "ok:750"},
        {"+644", "ok:644"},
        {"0000", "ok:0"},
        {"0", "ok:0"},
        {"7777", "ok:7777"},
        {"4755", "ok:4755"},
        {" 0750\t", "ok:750"},
        {"\u00a0600", "ok:600"},
        {"10000", "Permission string too long"},
        {"+0755", "Permission string too long"},
        {"0x1F", invalid + "invalid digit found in string"},
        {"-755", invalid + "invalid digit found in string"},
        {"75x", invalid + "invalid digit found in string"},
        {"8", invalid + "invalid digit found in string"},
        {"+", invalid + "invalid digit found in string"},
        {"-", invalid + "invalid digit found in string"},
        {"++7", invalid + "invalid digit found in string"},
        {"", invalid + "cannot parse integer from empty string"},
        {"   ", invalid + "cannot parse integer from empty string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(result_of([&] { return parse_permission(c.power); }), c.expected) << "'" << c.power << "'";
    // The text is read as octal, so "4755" is 2541 in decimal and includes the set-user-ID bit.
    EXPECT_EQ(parse_permission_bits("4755"), 04755u);
}

TEST(Versions, NumericOrderWithMissingAndOverlongSegments)
{
    // The context says which of the two versions was bad, so the same mistake is tried on either
    // side.
    const std::string local_bad = "Failed to parse local version | ";
    const std::string packaged_bad = "Failed to parse packaged version | ";
    // Segments are 32-bit numbers: 4294967295 is the largest accepted and 4294967296 the first
    // refused.
    const std::string too_large = "Failed to parse version segment | number too large to fit in target type";
    // Segments compare as numbers, so 1.2.3 comes before 1.2.10 although the text "3" sorts after
    // "10". Missing segments count as zero, which makes 1.0 equal to 1.0.0. Blanks around the
    // whole version are trimmed but not those inside it, and a plus sign is refused here although
    // a permission may have one.
    struct Case {
        std::string local, packaged, expected;
    } cases[] = {
        {"1.0", "1.0.0", "ok:equal"},
        {"1.2.0.0", "1.2", "ok:equal"},
        {"0.0.0", "0", "ok:equal"},
        {"1.2.3", "1.2.10", "ok:less"},
        {"1.10", "1.9", "ok:greater"},
        {"2", "1.99.99", "ok:greater"},
        {"1.9", "2.0", "ok:less"},
        {"007", "7", "ok:equal"},
        {"1.2.3.4.5.6", "1.2.3.4.5.7", "ok:less"},
        {" 1.2 ", "1.2", "ok:equal"},
        {"4294967295", "4294967294", "ok:greater"},
        // Long only by leading zeros: the value counts, not the length.
        {"000000000000000000001.0", "1", "ok:equal"},
        {"4294967296", "1", local_bad + too_large},
        {"1", "1.99999999999999999999", packaged_bad + too_large},
        {"1.2-beta", "1.2", local_bad + "Version segment contains non numeric characters"},
        {"1.2", "1.2-beta", packaged_bad + "Version segment contains non numeric characters"},
        {"+1", "1", local_bad + "Version segment contains non numeric characters"},
        {"1. 2", "1", local_bad + "Version segment contains non numeric characters"},
        {"", "1", local_bad + "Version string is empty"},
        {"1", " \t", packaged_bad + "Version string is empty"},
        {"1..2", "1", local_bad + "Version segment is empty"},
        {".1", "1", local_bad + "Version segment is empty"},
        {"1", "1.", packaged_bad + "Version segment is empty"},
    };
    for (const auto& c : cases) {
        // The order is that of the local version relative to the packaged one: "less" means the
        // packaged version is newer.
        EXPECT_EQ(result_of([&] { return order_name(compare_versions(c.local, c.packaged)); }), c.expected)
            << c.local << " vs " << c.packaged;
    }
    // Checks the parsed values themselves: 007 loses its zeros and the largest 32-bit value comes
    // through whole.
    EXPECT_EQ(parse_version("1.007.4294967295"), (std::vector<std::uint32_t>{1, 7, 4294967295u}));
}
