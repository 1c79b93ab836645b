/*
 * Checks how a YAML settings file is parsed, loaded, cached and rewritten. The parse tests hand
 * text straight to parse_config; the file tests work in a temporary directory and compare the
 * error chain, which failure_of joins into one line. The cache tests build a ConfigStore on such a
 * path: load() starts a watcher and hands out a shared snapshot, and the getters go through it,
 * falling back with a warning when it fails. The writer tests call set_config_flag and read the
 * file back as raw text, as a YAML tree and through parse_config, to see what the rewrite changed
 * and what it kept.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <yaml-cpp/yaml.h>

#include "config/store.hpp"
#include "config/temp_dir.hpp"
#include "error.hpp"
#include "support/capture.hpp"

using namespace zerun_server::config::store;
using zerun_server::Error;
using zerun_server::ErrorKind;
using zerun_server::log::Level;
using zerun_test::read_text;
using zerun_test::TempDir;
using zerun_test::write_text;

namespace {

// The message of the error the call throws, with its causes after " / ".
template <class F>
std::string failure_of(F&& f)
{
    // Only Error is caught; an exception of another type escapes and fails the test.
    try {
        f();
    } catch (const Error& e) {
        std::string out;
        for (const auto& m : e.chain())
            out += (out.empty() ? "" : " / ") + m;
        return out;
    }
    // No expected text equals this or occurs in it, so a call that does not throw fails the
    // comparison.
    return "<no error>";
}

} // namespace

TEST(ConfigParse, EmptyAndCommentOnlyFilesGiveTheDefaults)
{
    const AppConfig defaults;
    // Five ways for a document to hold no value: nothing at all, blank lines, a comment, a bare
    // document marker and an explicit null.
    for (const char* text : {"", "\n\n", "# nothing here yet\n", "---\n", "~\n"}) {
        SCOPED_TRACE(text);
        AppConfig c = parse_config(text);
        EXPECT_EQ(c, defaults);
        // Spelled out as well as compared with the defaults, so that a change to a default itself
        // is noticed.
        EXPECT_EQ(c.log_level, "info");
        EXPECT_FALSE(c.zerun_debug);
        EXPECT_FALSE(c.update_time);
        EXPECT_TRUE(c.trim_logs.empty());
        EXPECT_FALSE(c.geoip_enabled);
        EXPECT_FALSE(c.blocklist_enabled);
    }
}

TEST(ConfigParse, ReadsEveryKey)
{
    // `colour` is not a known key and must be passed over. The trim entries come in three shapes:
    // a name alone, a pair in brackets and a pair as a nested block list.
    AppConfig c = parse_config("update_time: 04:30\n"
                               "log_level: warn,zerun_server::cli=debug\n"
                               "zerun_debug: True\n"
                               "colour: blue\n"
                               "trim_logs:\n"
                               "  - a.log\n"
                               "  - [b.log, 500]\n"
                               "  - - \"123\"\n"
                               "    - 0x10\n"
                               "geoip_enabled: false\n"
                               "blocklist_enabled: ~\n");
    EXPECT_EQ(c.update_time, "04:30");
    EXPECT_EQ(c.log_level, "warn,zerun_server::cli=debug");
    EXPECT_TRUE(c.zerun_debug);
    // A name alone gets 10000 lines. The quoted \"123\" is a string and so a valid name, and 0x10
    // is read as hexadecimal 16.
    EXPECT_EQ(c.trim_logs, (std::vector<TrimLogEntry>{{"a.log", 10000}, {"b.log", 500}, {"123", 16}}));
    EXPECT_EQ(c.geoip_enabled, false);
    // Null leaves the option without a value, which is distinct from the explicit false checked
    // just before.
    EXPECT_EQ(c.blocklist_enabled, std::nullopt);
}

TEST(ConfigParse, ScalarsResolveByTheCoreSchema)
{
    // The expected values of three fields. A row sets one key, and the other two fields must keep
    // their defaults.
    struct Case {
        const char* text;
        std::optional<std::string> update_time;
        std::string log_level;
        std::optional<bool> geoip;
    };
    // A text field takes any non-null scalar as it is written, so 3 becomes the string `3`. Quotes
    // do not become part of the value. Booleans and nulls are recognised in lower, capitalised and
    // upper case, and a boolean may carry its explicit tag.
    const Case cases[] = {
        {"update_time:\n", std::nullopt, "info", std::nullopt},
        {"update_time: null\n", std::nullopt, "info", std::nullopt},
        {"update_time: '03:00'\n", "03:00", "info", std::nullopt},
        {"update_time: 3\n", "3", "info", std::nullopt},           // a scalar read as text
        {"log_level: 123\n", std::nullopt, "123", std::nullopt},
        {"log_level:\n", std::nullopt, "info", std::nullopt},      // empty: as if absent
        {"log_level: 'debug'\n", std::nullopt, "debug", std::nullopt},
        {"geoip_enabled: TRUE\n", std::nullopt, "info", true},
        {"geoip_enabled: False\n", std::nullopt, "info", false},
        {"geoip_enabled: Null\n", std::nullopt, "info", std::nullopt},
        {"geoip_enabled: !!bool true\n", std::nullopt, "info", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AppConfig cfg = parse_config(c.text);
        EXPECT_EQ(cfg.update_time, c.update_time);
        EXPECT_EQ(cfg.log_level, c.log_level);
        EXPECT_EQ(cfg.geoip_enabled, c.geoip);
    }
}

TEST(ConfigParse, RefusesWhatDoesNotFit)
{
    struct Case {
        const char* text;
        // Looked for anywhere in the joined chain, so a row gives just the part that matters and
        // may leave out the context or the position.
        const char* message_part;
    };
    // Under the core schema `yes` and `on` are strings, not booleans. Null is refused for
    // zerun_debug, though geoip_enabled accepts it as no value. A trim entry has to be a string or
    // a pair of a string and an unsigned 64-bit integer: 18446744073709551616 is 2^64, one more
    // than fits, and a quoted '5' is a string. The index in `trim_logs[1]` counts from zero, so it
    // names the second entry.
    const Case cases[] = {
        {"log_level: info\nlog_level: warn\n", "duplicate field `log_level`"},
        {"geoip_enabled: yes\n", "geoip_enabled: invalid type: string \"yes\", expected a boolean at line 1"},
        {"zerun_debug: on\n", "zerun_debug: invalid type: string \"on\", expected a boolean"},
        {"zerun_debug: 'true'\n", "expected a boolean"},
        {"zerun_debug:\n", "zerun_debug: invalid type: unit value, expected a boolean"},
        {"zerun_debug: ~\n", "zerun_debug: invalid type: unit value, expected a boolean"},
        {"blocklist_enabled: 1\n", "invalid type: integer `1`, expected a boolean"},
        {"log_level: [a, b]\n", "log_level: invalid type: sequence, expected a string"},
        {"trim_logs: a.log\n", "trim_logs: invalid type: string \"a.log\", expected a sequence"},
        {"trim_logs:\n  - [a.log, 5, 6]\n", "trim_logs[0]: data did not match any variant of untagged enum Raw"},
        {"trim_logs:\n  - [a.log, -5]\n", "data did not match any variant of untagged enum Raw"},
        {"trim_logs:\n  - [a.log, 1.5]\n", "data did not match any variant of untagged enum Raw"},
        {"trim_logs:\n  - [a.log, '5']\n", "data did not match any variant of untagged enum Raw"},
        {"trim_logs:\n  - [a.log, 18446744073709551616]\n", "data did not match any variant of untagged enum Raw"},
        {"trim_logs:\n  - ok.log\n  - 123\n", "trim_logs[1]: data did not match any variant of untagged enum Raw"},
        {"trim_logs:\n  - true\n", "data did not match any variant of untagged enum Raw"},
        {"trim_logs:\n  - {path: a.log}\n", "data did not match any variant of untagged enum Raw"},
        {"trim_logs:\n  - [7, 5]\n", "data did not match any variant of untagged enum Raw"},
        {"- a\n- b\n", "invalid type: sequence, expected struct AppConfig"},
        {"just text\n", "invalid type: string \"just text\", expected struct AppConfig"},
        {"a: 1\n---\nb: 2\n", "more than one document"},
        {"log_level: [unclosed\n", "yaml-cpp: error at line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string msg = failure_of([&] { parse_config(c.text); });
        EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
    }
    // Keys this program does not know may repeat; only its own fields are checked.
    EXPECT_NO_THROW(parse_config("colour: a\ncolour: b\n"));
    // The largest count still fits.
    EXPECT_EQ(parse_config("trim_logs: [[a, 18446744073709551615]]").trim_logs[0].lines, UINT64_MAX);
}

TEST(ConfigFile, ReadFailuresAndParseFailuresCarryTheirContext)
{
    TempDir dir;
    const std::string path = dir / "config.yml";
    // Written out instead of using failure_of, because the kind of the error is checked along with
    // its message.
    try {
        load_config_file(path);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to read config file: " + path);
        // The context added on the way up does not hide the kind: a missing file can still be told
        // from other read failures.
        EXPECT_EQ(e.kind(), ErrorKind::not_found);
    }
    write_text(path, "log_level: a\nlog_level: b\n");
    // rfind with position 0 can match only at the very start, so this is a prefix test; whatever
    // the parser adds after the key name is left open.
    EXPECT_EQ(failure_of([&] { load_config_file(path); }).rfind("Failed to parse YAML / duplicate field `log_level`", 0),
              0u);
    write_text(path, "trim_logs: [x.log]\n");
    EXPECT_EQ(load_config_file(path).trim_logs, (std::vector<TrimLogEntry>{{"x.log", 10000}}));
}

TEST(ConfigFile, OnlyARegularFileOfBoundedSizeIsRead)
{
    TempDir dir;
    const std::string path = dir / "config.yml";
    // Up to the limit the file is read; one byte more is refused before it is parsed (a huge
    // file would take many times its size as a tree).
    const std::string setting = "log_level: warn\n";
    // Fills the file to an exact size with a comment line, so the setting itself is unchanged. The
    // setting takes 16 bytes, so a size of 100 gives 16 + 1 + 82 + 1. The size must be at least
    // 18, or the unsigned subtraction wraps around.
    auto padded = [&](std::size_t size) { return setting + "#" + std::string(size - setting.size() - 2, 'x') + "\n"; };
    // A file of exactly the limit is still read; the refusal starts one byte later.
    write_text(path, padded(CONFIG_MAX_BYTES));
    EXPECT_EQ(load_config_file(path).log_level, "warn");
    write_text(path, padded(CONFIG_MAX_BYTES + 1));
    EXPECT_EQ(failure_of([&] { load_config_file(path); }),
              "Failed to read config file: " + path + " / The file is larger than 1048576 bytes");
    // The writer keeps to the same limit when it reads the old contents, but with its own message.
    // Only the beginning is compared.
    EXPECT_EQ(failure_of([&] { set_config_flag(true, path); }).rfind("Failed to read " + path + " / ", 0), 0u);

    // A FIFO (or anything but a regular file) is a read failure at once, not a reader blocked
    // until some writer comes.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // mkfifo fails on an existing name, hence the unlink before it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    // Runs on another thread so that a blocking read shows up as a failure after 10 seconds and
    // not as a hung test.
    auto loading = std::async(std::launch::async, [&] { return failure_of([&] { load_config_file(path); }); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read blocks on a FIFO";
        // Opening the write end releases a reader stuck in open, so that the get() below can
        // return. O_NONBLOCK keeps this open from blocking in turn when there is no reader.
        int unblock = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ::close(unblock);
    }
    EXPECT_EQ(loading.get(), "Failed to read config file: " + path + " / Not a regular file");
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(failure_of([&] { load_config_file(path); }), "Failed to read config file: " + path + " / Not a regular file");
}

TEST(ConfigFile, AnAliasInsideItsOwnAnchorIsRefused)
{
    // The anchor's node contains itself: every walk of the tree must end.
    const char* texts[] = {"a: &x [*x]\n", "a: &x {k: *x}\n", "geoip_enabled: false\nb: &y [[[*y]]]\n"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The rewrite has to walk each value to write it out again, unknown keys included, so a
        // depth limit of 64 is what ends a loop.
        EXPECT_EQ(failure_of([&] { config_text_with_flag(text, true); }).rfind("Failed to parse YAML / values nested deeper than 64 levels", 0), 0u);
        EXPECT_NO_THROW(parse_config(text)); // the key is not one of ours
    }
    // Deep but finite nesting of an ordinary file is still rewritten.
    const std::string deep = config_text_with_flag("a: [[[[1]]]]\n", true);
    // Four sequences within each other, far below the limit, come back with the same structure.
    EXPECT_EQ(YAML::Load(deep)["a"][0][0][0][0].Scalar(), "1");
    EXPECT_EQ(parse_config(deep).geoip_enabled, true);
}

TEST(ConfigCache, LoadsOnceAndKeepsTheSnapshot)
{
    TempDir dir;
    // The store can be built before its file exists; the first load() reads the file and starts
    // the watcher.
    ConfigStore store(dir / "config.yml");
    write_text(store.path(), "update_time: '05:00'\n");
    auto first = store.load();
    EXPECT_TRUE(store.watcher_running());
    EXPECT_EQ(first->update_time, "05:00");
    // Compares the pointers, not the contents: reading the file again would give an equal but
    // different object and fail here.
    EXPECT_EQ(store.load(), first); // the same shared value while nothing changed
    store.stop_watcher();
    EXPECT_FALSE(store.watcher_running());
    store.stop_watcher(); // a second stop does nothing
}

TEST(ConfigCache, GettersWarnOnEveryFailedLoadAndFallBack)
{
    zerun_test::LogCapture capture;
    TempDir dir;
    ConfigStore store(dir / "config.yml");
    // The unclosed bracket makes the whole document unreadable, so the getters for the other keys
    // fail as well.
    write_text(store.path(), "geoip_enabled: [broken\n");
    EXPECT_EQ(store.update_time(), std::nullopt);
    EXPECT_EQ(store.geoip_enabled(), std::nullopt);
    // Asked a second time on purpose: a failure is not remembered, so this call tries the file
    // again and logs its own warning.
    EXPECT_EQ(store.geoip_enabled(), std::nullopt);
    // The fall-backs differ: the blocklist counts as enabled when the file cannot be read, while
    // the other two getters return no value.
    EXPECT_TRUE(store.blocklist_enabled());
    const std::string target = "zerun_server::config::store";
    int warnings = 0;
    // Other records may be captured too, so target and level are both compared before counting.
    for (const auto& r : capture->records())
        if (r.target == target && r.level == Level::warn)
            ++warnings;
    // One for each of the four calls above, including the repeated one.
    EXPECT_EQ(warnings, 4);
    EXPECT_TRUE(capture->contains(Level::warn, target, "Failed to load config for update time: Failed to parse YAML"));
    EXPECT_TRUE(capture->contains(Level::warn, target, "Failed to load config for GeoIP: Failed to parse YAML"));
    EXPECT_TRUE(capture->contains(Level::warn, target, "Failed to load config for blocklist: Failed to parse YAML"));

    // Fixed (replaced whole, so no read sees it half written): the next call reads the file
    // again, since nothing was cached.
    write_text(dir / "new.yml", "geoip_enabled: true\nblocklist_enabled: false\nupdate_time: 01:15\n");
    std::filesystem::rename(dir / "new.yml", store.path());
    EXPECT_EQ(store.geoip_enabled(), true);
    EXPECT_FALSE(store.blocklist_enabled());
    EXPECT_EQ(store.update_time(), "01:15");
}

TEST(ConfigCache, MissingDirectoryFailsUntilItExists)
{
    TempDir dir;
    const std::string sub = dir / "zerun";
    ConfigStore store(sub + "/config.yml");
    // The message names the directory and not the file: the watch is set on the parent, and load()
    // fails when that is missing.
    EXPECT_EQ(failure_of([&] { store.load(); }), "Failed to watch " + sub + " / No such file or directory (os error 2)");
    EXPECT_FALSE(store.watcher_running());
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    write_text(store.path(), "log_level: warn\n");
    // The same store is used again: a failed start leaves nothing behind that stops a later load
    // from working.
    EXPECT_EQ(store.load()->log_level, "warn");
    EXPECT_TRUE(store.watcher_running());
}

// ---- The writer ----------------------------------------------------------------------------

namespace {

// The top-level keys of a YAML text in their order.
std::vector<std::string> keys_of(const std::string& text)
{
    std::vector<std::string> out;
    // yaml-cpp goes through a mapping in document order, so comparing the result checks the order
    // of the keys as well as their presence.
    for (const auto& kv : YAML::Load(text))
        out.push_back(kv.first.Scalar());
    return out;
}

} // namespace

TEST(SetConfigFlag, MissingOrBlankFileGetsTheDefaultDocument)
{
    // The null pointer stands for a file that does not exist, whose directories are missing too.
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile.
    for (const char* existing : {static_cast<const char*>(nullptr), "", "  \n\t\n", "# all commented out\n"}) {
        SCOPED_TRACE(existing ? existing : "<missing>");
        TempDir dir;
        const std::string path = dir / "etc/zerun/config.yml"; // the directories are made too
        if (existing) {
            std::filesystem::create_directories(dir / "etc/zerun");
            write_text(path, existing);
        }
        set_config_flag(true, path);
        const std::string text = read_text(path);
        // The default document has a fixed key order. zerun_debug is not among its keys, so it
        // keeps its default when the file is parsed.
        EXPECT_EQ(keys_of(text), (std::vector<std::string>{"log_level", "update_time", "trim_logs", "geoip_enabled",
                                                             "blocklist_enabled"}));
        AppConfig c = parse_config(text);
        EXPECT_EQ(c.log_level, "info");
        // The new file sets this and blocklist_enabled explicitly, whereas parsing an empty file
        // leaves both without a value.
        EXPECT_EQ(c.update_time, "03:00");
        EXPECT_TRUE(c.trim_logs.empty());
        EXPECT_EQ(c.geoip_enabled, true);
        EXPECT_EQ(c.blocklist_enabled, true);
        // The same mode is expected whether the file was created or replaced.
        EXPECT_EQ(zerun_test::file_mode(path), 0644u);
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST(SetConfigFlag, KeepsKeysInPlaceAndAppendsANewOne)
{
    TempDir dir;
    const std::string path = dir / "config.yml";
    write_text(path, "log_level: debug\n");
    set_config_flag(true, path);
    // A key the file did not have goes to the end, and none of the other defaults are added to a
    // file that already has content.
    EXPECT_EQ(keys_of(read_text(path)), (std::vector<std::string>{"log_level", "geoip_enabled"}));

    // The key stands between others, so removing it and appending it again would show up in the
    // key order.
    write_text(path, "# comment\nb: 1\ngeoip_enabled: true # old\nz: [x, y]\nm: {k: v}\nempty: []\n");
    set_config_flag(false, path);
    const std::string text = read_text(path);
    EXPECT_EQ(keys_of(text), (std::vector<std::string>{"b", "geoip_enabled", "z", "m", "empty"}));
    EXPECT_EQ(parse_config(text).geoip_enabled, false);
    YAML::Node n = YAML::Load(text);
    EXPECT_EQ(n["z"][1].Scalar(), "y");
    EXPECT_EQ(n["m"]["k"].Scalar(), "v");
    // An empty list must come back as a list and not as a null.
    EXPECT_TRUE(n["empty"].IsSequence());
}

TEST(SetConfigFlag, ValuesKeepTheirTypeThroughTheRewrite)
{
    TempDir dir;
    const std::string path = dir / "config.yml";
    // Several of these values change type when written back without their quotes: 'true' would
    // become a boolean, \"500\" a number that trim_logs refuses, and '~' a null. The last three
    // lines use an anchor and aliases, with the flag itself as one of the aliases.
    write_text(path, "update_time: \"03:00\"\n"
                     "log_level: 'true'\n"
                     "trim_logs:\n  - \"500\"\n  - [b.log, 20]\n  - '~'\n"
                     "zerun_debug: false\n"
                     "other: !custom value\n"
                     "nothing: ~\n"
                     "shared: &a 5\n"
                     "geoip_enabled: *a\n"
                     "again: *a\n");
    set_config_flag(true, path);
    const std::string text = read_text(path);
    AppConfig c = parse_config(text);
    EXPECT_EQ(c.update_time, "03:00");
    EXPECT_EQ(c.log_level, "true");
    // The names 500 and ~ are still strings, so each is accepted as a name alone and gets the
    // default of 10000 lines.
    EXPECT_EQ(c.trim_logs, (std::vector<TrimLogEntry>{{"500", 10000}, {"b.log", 20}, {"~", 10000}}));
    EXPECT_EQ(c.geoip_enabled, true);
    YAML::Node n = YAML::Load(text);
    // yaml-cpp gives a quoted scalar the tag `!` and a plain one `?`, so the tag shows how the
    // value was written.
    EXPECT_EQ(n["log_level"].Tag(), "!"); // still quoted
    EXPECT_EQ(n["zerun_debug"].Tag(), "?");
    EXPECT_EQ(n["other"].Tag(), "!custom");
    EXPECT_TRUE(n["nothing"].IsNull());
    // The alias that shared the old value is left alone.
    EXPECT_EQ(n["shared"].Scalar(), "5");
    EXPECT_EQ(n["again"].Scalar(), "5");
}

TEST(SetConfigFlag, FailuresLeaveTheFileAsItWas)
{
    TempDir dir;
    const std::string path = dir / "config.yml";
    struct Case {
        const char* text;
        const char* message;
    };
    // The writer is stricter than parse_config, which lets an unknown key repeat. Here a repeated
    // key is refused even if it is unknown or nested, as the last two rows show.
    const Case cases[] = {
        {"- a\n- b\n", "Config file must contain a mapping at the top level"},
        {"plain words\n", "Config file must contain a mapping at the top level"},
        {"a: [broken\n", "Failed to parse YAML"},
        {"a: 1\na: 2\n", "Failed to parse YAML / duplicate entry with key \"a\""},
        {"x:\n  k: 1\n  k: 2\n", "Failed to parse YAML / duplicate entry with key \"k\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(path, c.text);
        // Each message is compared as a prefix, since the parse failures may go on with a cause or
        // a position.
        EXPECT_EQ(failure_of([&] { set_config_flag(true, path); }).rfind(c.message, 0), 0u);
        EXPECT_EQ(read_text(path), c.text);
    }
    // The directory is looked at once after all the rows, so a leftover from any one of them would
    // be found.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "config.yml"); // no temporary file left behind
}

TEST(SetConfigFlag, RefusesASymbolicLink)
{
    TempDir dir;
    const std::string target = dir / "elsewhere.yml";
    const std::string path = dir / "config.yml";
    write_text(target, "log_level: warn\n");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // Compared in full, so the refusal carries no further cause.
    EXPECT_EQ(failure_of([&] { set_config_flag(true, path); }), "Refusing to update symlink " + path);
    EXPECT_EQ(read_text(target), "log_level: warn\n");
    // Renaming a new file over the path would have replaced the link with a regular file while
    // leaving the target untouched, so both are checked.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(SetConfigFlag, RefusesALinkedDirectoryOnTheWay)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    write_text(dir / "real/config.yml", "log_level: warn\n");
    // This time the file is a regular one and the link is its parent directory.
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
    const std::string parent = dir / "linked";
    // The refusal comes from the step that makes the directories. It runs even when the path
    // already resolves, and it does not accept a link in place of a directory.
    EXPECT_EQ(failure_of([&] { set_config_flag(true, parent + "/config.yml"); })
                  .rfind("Failed to create directory " + parent + " / ", 0),
              0u);
    EXPECT_EQ(read_text(dir / "real/config.yml"), "log_level: warn\n");
}
