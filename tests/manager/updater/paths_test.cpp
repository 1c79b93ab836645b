// The managed-files list: which line of /etc/zerun/zerun.cfg counts and how its value splits, the
// entry rule, and the pass that fetches missing commands through the file updater it is given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "error.hpp"
#include "manager/manager_support.hpp"
#include "manager/updater/paths.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

using namespace zerun_server::manager::updater;
using zerun_server::Error;
using zerun_server::log::Level;
using zerun_server::runtime::block_on;
using zerun_server::runtime::Task;
using manager_test::write_file;

namespace {

// Follows the managed-files list from its text to the fetch. The ConfigEntries tests take the two
// pure steps alone: read_config_entries picks the line and splits it, and validate_config_entry
// turns one entry into a file name or an error. The MissingCommands tests then run
// install_missing_commands over the same kind of list with FakeUpdater in place of the real fetch,
// so they need no server. They compare the returned count, the calls the updater got and the
// warnings, which are picked out of the captured log by the target named here.
constexpr std::string_view DISPLAY = "zerun_server::manager::updater::display";

// The directory has to outlive the read, so both happen here and just the split entries are handed
// back.
std::vector<std::string> entries_of(const std::string& content, const std::string& key)
{
    zerun_test::TempDir dir;
    write_file(dir / "zerun.cfg", content);
    return read_config_entries(key, dir / "zerun.cfg");
}

using List = std::vector<std::string>;

} // namespace

TEST(ConfigEntries, FirstMatchingRawLineSplitAtCommas)
{
    // The value starts after the first '=' and every comma separates, so "a,,b," gives four
    // entries, the last one empty. Empty entries are kept at this stage and refused later by
    // validate_config_entry. The key is matched as a plain prefix of the line, which is why
    // "-bin2=z_x" answers for "-bin" and hides the "-bin" line after it.
    struct Case {
        std::string name;
        std::string content;
        std::string key;
        List expected;
    } cases[] = {
        {"two_names_trimmed", "-bin=z_backup, z_report\n", "-bin", {"z_backup", "z_report"}},
        {"unicode_blanks_trimmed", "-bin=\t z_a\u00a0 ,\u3000z_b \r\n", "-bin", {"z_a", "z_b"}},
        {"empty_value", "-bin=\n", "-bin", {""}},
        {"empty_middle_and_trailing", "-bin=a,,b,\n", "-bin", {"a", "", "b", ""}},
        {"later_equals_in_value", "-bin=a=b,c\n", "-bin", {"a=b", "c"}},
        {"first_line_counts", "-bin=z_a\n-bin=z_b\n", "-bin", {"z_a"}},
        {"line_without_equals_passed_over", "-bin\n-bin=z_a\n", "-bin", {"z_a"}},
        {"leading_blank_does_not_match", " -bin=z_a\n", "-bin", {}},
        {"case_sensitive", "-BIN=z_a\n", "-bin", {}},
        {"prefix_of_longer_key_matches", "-bin2=z_x\n-bin=z_a\n", "-bin", {"z_x"}},
        {"sbin_is_its_own_key", "-bin=z_a\n-sbin=z_s, z_t", "-sbin", {"z_s", "z_t"}},
        {"last_line_without_line_end", "# list\n-bin=z_a", "-bin", {"z_a"}},
        {"crlf_dropped", "-bin=z_a\r\n", "-bin", {"z_a"}},
        {"no_line", "-sbin=z_s\n", "-bin", {}},
        {"empty_file", "", "-bin", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entries_of(c.content, c.key), c.expected) << c.name;
}

// Unlike a list without the wanted line, which gives no entries, a list that can't be read is an
// error. A missing file, bytes that are not UTF-8 and a symbolic link share one outer message.
TEST(ConfigEntries, UnreadableListFailsWithItsCause)
{
    zerun_test::TempDir dir;
    write_file(dir / "bad.cfg", "-bin=z_\xff\n");
    ASSERT_EQ(::symlink((dir / "bad.cfg").c_str(), (dir / "link.cfg").c_str()), 0);
    for (const std::string& path : {dir / "missing.cfg", dir / "bad.cfg", dir / "link.cfg"}) {
        try {
            read_config_entries("-bin", path);
            ADD_FAILURE() << path << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Failed to open config file") << path;
            // Two links in the chain: the general message and the particular cause beneath it.
            EXPECT_EQ(e.chain().size(), 2u) << path;
        }
    }
}

TEST(ConfigEntries, EachEntryIsOneRelativeName)
{
    // Trailing slashes and a trailing "/." fall away, but a leading "./" is refused. In
    // "sub/./z_a" the inner dot is dropped too, so it fails for having two segments and not as
    // traversal. "..z" merely begins with dots and is an ordinary name.
    struct Case {
        std::string entry;
        std::string outcome; // the name, or the error's message
    } cases[] = {
        {"z_a", "z_a"},
        {"z_a/", "z_a"},
        {"z_a/.", "z_a"},
        {"z_a//./", "z_a"},
        {"", "Config entry is empty"},
        {"/etc/passwd", "Config entry must be a relative file name"},
        {"/", "Config entry must be a relative file name"},
        {"../z_a", "Config entry must not contain traversal components"},
        {"./z_a", "Config entry must not contain traversal components"},
        {".", "Config entry must not contain traversal components"},
        {"z_a/..", "Config entry must not contain traversal components"},
        {"sub/z_a", "Config entry must be a single path segment"},
        {"sub/./z_a", "Config entry must be a single path segment"},
        {"..z", "..z"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = validate_config_entry(c.entry);
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.outcome) << '"' << c.entry << '"';
    }
}

namespace {

// A file updater that records its calls and fails for the targets it is told to.
struct FakeUpdater {
    // Target and quiet flag of each call, in call order. A call is noted before the failure
    // lookup, so failed fetches are listed as well.
    std::vector<std::pair<std::string, bool>> calls;
    // Keyed by the full target path, not by the bare name from the list.
    std::map<std::string, Error> failures;
    bool create = true; // a successful fetch creates the file

    // The closure holds a pointer to this object, and the coroutine reads that pointer through the
    // closure. Both must therefore stay alive until the task has finished.
    UpdateRemoteFile fn()
    {
        return [this](std::string target, bool quiet) -> Task<void> {
            calls.emplace_back(target, quiet);
            auto failure = failures.find(target);
            if (failure != failures.end())
                throw failure->second;
            if (create)
                write_file(target, "#Version: 1\n");
            co_return;
        };
    }
};

class MissingCommands : public ::testing::Test {
protected:
    // Replaces the whole list and runs one pass with quiet set, so true is the flag expected in
    // every recorded call.
    std::uint64_t run(const std::string& list, const std::string& key = "-bin")
    {
        write_file(dir / "zerun.cfg", list);
        return block_on(install_missing_commands(key, bin, true, updater.fn(), dir / "zerun.cfg"));
    }
    // Filtering by level and target keeps unrelated log records out of the comparison; the order
    // of the records is kept.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> out;
        for (const auto& r : logs->records())
            if (r.level == Level::warn && r.target == DISPLAY)
                out.push_back(r.message);
        return out;
    }

    zerun_test::TempDir dir;
    // Initialised from dir, so it has to be declared after it.
    std::string bin = dir / "bin";
    FakeUpdater updater;
    zerun_test::LogCapture logs;

    void SetUp() override { write_file(bin + "/z_a", "#Version: 1\n"); }
};

} // namespace

TEST_F(MissingCommands, FetchesOnlyMissingOnesThroughTheUpdater)
{
    // z_a is present; z_c is a dangling symbolic link, which counts as missing.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (bin + "/z_c").c_str()), 0);
    // Three names are listed and one is present, so two fetches are counted.
    EXPECT_EQ(run("-bin=z_a, z_b, z_c\n"), 3u - 1u);
    std::vector<std::pair<std::string, bool>> expected = {{bin + "/z_b", true}, {bin + "/z_c", true}};
    EXPECT_EQ(updater.calls, expected);
    EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(MissingCommands, WarnsAboutBadEntriesAndFailedFetchesAndGoesOn)
{
    updater.failures.emplace(bin + "/z_b", Error("Failed to download").context("Failed to update z_b"));
    // Seven entries come out of this line: z_b fails in the updater, the absolute path, the
    // two-segment path and the two empty ones are refused, z_a is present, and z_d alone is
    // fetched and counted.
    EXPECT_EQ(run("-bin=z_b, /etc/passwd, sub/z_x,, z_d/, z_a,\n"), 1u);
    // The validated name is the target: "z_d/" is fetched to .../z_d.
    std::vector<std::pair<std::string, bool>> expected = {{bin + "/z_b", true}, {bin + "/z_d", true}};
    EXPECT_EQ(updater.calls, expected);
    EXPECT_EQ(manager_test::read_file(bin + "/z_d"), "#Version: 1\n");
    // Warnings follow the order of the list, and the two empty entries give one each.
    std::vector<std::string> expected_warnings = {
        "Error updating file " + bin + "/z_b: Failed to update z_b\n\nCaused by:\n    Failed to download",
        "Skipping invalid config entry /etc/passwd: Config entry must be a relative file name",
        "Skipping invalid config entry sub/z_x: Config entry must be a single path segment",
        "Skipping invalid config entry : Config entry is empty",
        "Skipping invalid config entry : Config entry is empty",
    };
    EXPECT_EQ(warnings(), expected_warnings);
}

// read_config_entries throws for a missing file, but this pass treats it as an empty list and logs
// nothing, even when not quiet.
TEST_F(MissingCommands, NoListOrNoLineMeansNothingToFetch)
{
    EXPECT_EQ(block_on(install_missing_commands("-bin", bin, false, updater.fn(), dir / "absent.cfg")), 0u);
    EXPECT_EQ(run("-sbin=z_s\n"), 0u);
    EXPECT_TRUE(updater.calls.empty());
    EXPECT_TRUE(logs->records().empty());
}

TEST_F(MissingCommands, AnyExceptionOfTheUpdaterIsAWarningNotAFailure)
{
    // The co_return is never reached, but it makes the lambda a coroutine, so the exception is
    // raised inside the task's body as in a real updater.
    UpdateRemoteFile throwing = [](std::string, bool) -> Task<void> {
        throw std::runtime_error("boom");
        co_return;
    };
    write_file(dir / "zerun.cfg", "-bin=z_x\n");
    // A failed fetch is not counted, and the call still returns normally.
    EXPECT_EQ(block_on(install_missing_commands("-bin", bin, true, throwing, dir / "zerun.cfg")), 0u);
    EXPECT_EQ(warnings(), std::vector<std::string>{"Error updating file " + bin + "/z_x: boom"});
}
