/*
 * Checks that changes to a configuration file on disk reach the store's snapshot, and that
 * unrelated or unreadable changes leave it alone. The first test hands made-up events straight to
 * the filter; the others change real files in a temporary directory while a watcher runs on its
 * own thread. That thread is observed through its captured log messages, whose counts stand for
 * reloads, failures and accepted events. Expected effects are polled for with a time limit, while
 * the absence of an effect can only be checked after a fixed sleep.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <thread>

#include "config/store.hpp"
#include "config/temp_dir.hpp"
#include "config/watcher.hpp"
#include "support/capture.hpp"

using namespace zerun_server::config;
using namespace std::chrono_literals;
using zerun_server::log::Level;
using zerun_test::eventually;
using zerun_test::TempDir;
using zerun_test::write_text;
using watcher::Event;
using watcher::EventKind;
using watcher::ModifyKind;

TEST(ConfigEventFilter, AcceptsChangesOfTheFileOnly)
{
    const std::string cfg = "/etc/zerun/config.yml";
    struct Case {
        Event event;
        bool accepted;
    };
    // The last member of an event marks lost events: with it set, even an event with no path or a
    // foreign path is accepted, since the file may have changed unseen. Otherwise both the kind
    // and a path must fit. One matching path is enough, as in the rename whose first path is the
    // temporary file. Repeated slashes and "." do not matter, so "//etc/./zerun//config.yml"
    // matches, but a relative path does not.
    const Case cases[] = {
        {{EventKind::create, ModifyKind::unspecified, {cfg}, false}, true},
        {{EventKind::remove, ModifyKind::unspecified, {cfg}, false}, true},
        {{EventKind::modify, ModifyKind::data, {cfg}, false}, true},
        {{EventKind::modify, ModifyKind::name, {"/etc/zerun/.config.yml.tmp.1.2", cfg}, false}, true},
        {{EventKind::modify, ModifyKind::other, {cfg}, false}, true},
        {{EventKind::modify, ModifyKind::unspecified, {cfg}, false}, true},
        {{EventKind::modify, ModifyKind::metadata, {cfg}, false}, false},
        {{EventKind::access, ModifyKind::unspecified, {cfg}, false}, false},
        {{EventKind::other, ModifyKind::unspecified, {cfg}, false}, false},
        {{EventKind::unspecified, ModifyKind::unspecified, {cfg}, false}, false},
        {{EventKind::modify, ModifyKind::data, {"/etc/zerun/zerun.cfg"}, false}, false},
        {{EventKind::create, ModifyKind::unspecified, {"/etc/zerun/config.yml.bak"}, false}, false},
        {{EventKind::create, ModifyKind::unspecified, {"//etc/./zerun//config.yml"}, false}, true},
        {{EventKind::create, ModifyKind::unspecified, {"etc/zerun/config.yml"}, false}, false},
        {{EventKind::other, ModifyKind::unspecified, {}, true}, true}, // the kernel lost events
        {{EventKind::access, ModifyKind::unspecified, {"/elsewhere"}, true}, true},
    };
    for (const auto& c : cases) {
        // Names the event in the failure output, as the rows share one EXPECT line.
        SCOPED_TRACE(watcher::kind_text(c.event) + " " + watcher::paths_text(c.event));
        EXPECT_EQ(watcher::is_config_event(c.event, cfg), c.accepted);
    }
}

namespace {

// Members are destroyed in reverse order, so the store goes first, while the directory and the log
// capture it may still need exist. Keep the store last.
struct WatchedConfig {
    zerun_test::LogCapture capture;
    TempDir dir;
    std::unique_ptr<store::ConfigStore> store;

    WatchedConfig()
    {
        // The file is written before the store exists, so this write is not one of the changes a
        // test counts.
        write_text(path(), "log_level: warn\n");
        store = std::make_unique<store::ConfigStore>(path());
        // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor
        // does not permit.
        EXPECT_EQ(store->load()->log_level, "warn");
    }
    std::string path() const { return dir / "config.yml"; }

    // Matches only at the start of a message, because rfind with position 0 cannot look further
    // on. Callers can thus leave out a variable tail such as the path or the error text.
    int count(std::string_view prefix) const
    {
        int n = 0;
        for (const auto& r : capture->records())
            if (r.target == "zerun_server::config::watcher" && r.message.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }
    // Counts successful reloads since the fixture was built; failures are logged with another
    // beginning and are not included.
    int reloads() const { return count("Reloaded configuration from "); }

    // Replaces the file the way the configuration writer does.
    void replace(const std::string& text)
    {
        // The temporary file lies in the same directory, so the rename stays within one file
        // system and swaps the content in one step. Its own name does not match the watched path.
        const std::string tmp = dir / ".config.yml.tmp";
        write_text(tmp, text);
        // A failure here returns from this helper only; the calling test goes on.
        ASSERT_EQ(std::rename(tmp.c_str(), path().c_str()), 0);
    }
};

} // namespace

TEST(ConfigWatcher, RenameOverTheFileReloadsExactlyOnce)
{
    WatchedConfig w;
    w.replace("log_level: error\n");
    ASSERT_TRUE(eventually([&] { return w.reloads() == 1; }));
    EXPECT_EQ(w.store->load()->log_level, "error");
    // A second reload would be logged after the first was seen, so the count is taken again after
    // a pause.
    std::this_thread::sleep_for(600ms); // nothing further arrives
    EXPECT_EQ(w.reloads(), 1);
    EXPECT_TRUE(w.capture->contains(Level::info, "zerun_server::config::watcher",
                                    "Reloaded configuration from " + w.path()));
    // The prefix runs to the closing bracket, so the event must list the target alone, without the
    // temporary name.
    EXPECT_EQ(w.count("Config watcher accepted event kind=Modify(Name) paths=[\"" + w.path() + "\"]"), 1);
}

TEST(ConfigWatcher, MetadataChangesAndOtherFilesCauseNoReload)
{
    WatchedConfig w;
    ASSERT_EQ(::chmod(w.path().c_str(), 0600), 0);
    write_text(w.dir / "zerun.cfg", "other file\n");
    write_text(w.dir / "config.yml.bak", "log_level: error\n");
    // There is no message to wait for when nothing should happen, hence the fixed sleep.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(w.reloads(), 0);
    // Stricter than the reload count: these events must fail the filter itself, not merely be held
    // back by the debounce.
    EXPECT_EQ(w.count("Config watcher accepted"), 0);
}

TEST(ConfigWatcher, TwoWriteEditEndsOnTheFinalContent)
{
    WatchedConfig w;
    // First a part that parses (the start of the file), then the whole file a moment later: the
    // second change falls inside the window opened by the first reload.
    FILE* f = std::fopen(w.path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("log_level: info\n", f);
    // Without the flush the line would stay in the stdio buffer until fclose, and the two writes
    // would reach the file as one.
    std::fflush(f);
    // At least one and not exactly one, because the truncation by fopen and the flushed line are
    // separate changes.
    ASSERT_TRUE(eventually([&] { return w.reloads() >= 1; }));
    std::fputs("geoip_enabled: true\ntrim_logs: [a.log]\n", f);
    std::fclose(f);
    // Waits for the content, as the number of reloads on the way there depends on timing.
    ASSERT_TRUE(eventually([&] { return w.store->load()->geoip_enabled == true; }));
    auto c = w.store->load();
    EXPECT_EQ(c->log_level, "info");
    EXPECT_EQ(c->trim_logs.size(), 1u);
    // A change was skipped and yet the final content arrived, so the debounce may delay a change
    // but must not lose it.
    EXPECT_GE(w.count("Config watcher skipped reload due to debounce"), 1);
}

TEST(ConfigWatcher, ParseErrorIsLoggedAndTheOldSnapshotStays)
{
    WatchedConfig w;
    // Held across the failed and the successful reload, so the end of the test can show that
    // neither altered it.
    auto before = w.store->load();
    w.replace("log_level: [broken\n");
    ASSERT_TRUE(eventually([&] { return w.count("Failed to reload configuration from ") == 1; }));
    EXPECT_TRUE(w.capture->contains(Level::warn, "zerun_server::config::watcher",
                                    "Failed to reload configuration from " + w.path() + ": Failed to parse YAML"));
    EXPECT_EQ(w.store->load(), before);
    // A failed reload opens no window: the fix right after it is read at once.
    w.replace("log_level: error\n");
    ASSERT_TRUE(eventually([&] { return w.reloads() == 1; }));
    EXPECT_EQ(w.store->load()->log_level, "error");
    EXPECT_EQ(before->log_level, "warn"); // a held snapshot never changes
}

TEST(ConfigWatcher, AnOversizedFileKeepsTheCachedConfiguration)
{
    WatchedConfig w;
    auto before = w.store->load();
    // A file that would parse, but larger than a configuration is ever read.
    w.replace("log_level: error\n#" + std::string(store::CONFIG_MAX_BYTES, 'x') + "\n");
    ASSERT_TRUE(eventually([&] { return w.count("Failed to reload configuration from ") == 1; }));
    // The text is CONFIG_MAX_BYTES + 19 bytes long: 17 for the first line, then "#", the filler
    // and a newline. As the filler is a YAML comment, only the size can be the reason, and the
    // message speaks of reading, not parsing.
    EXPECT_TRUE(w.capture->contains(Level::warn, "zerun_server::config::watcher",
                                    "Failed to reload configuration from " + w.path() + ": Failed to read config file: " +
                                        w.path()));
    EXPECT_EQ(w.store->load(), before);
}

TEST(ConfigWatcher, NothingThrownByAReloadEndsTheWatcher)
{
    zerun_test::LogCapture capture;
    TempDir dir;
    const std::string path = dir / "config.yml";
    // Atomic because the watcher's thread increments it while the test reads it. It is declared
    // before the watcher, which is therefore destroyed first and cannot call back into a dead
    // counter.
    std::atomic<int> calls{0};
    // Running out of memory, or anything else that is no Error, on the watcher's thread.
    watcher::ConfigWatcher running(path, [&]() -> bool {
        // Odd calls throw bad_alloc and even ones an int: call 1 takes the first branch, call 2
        // reaches the throw below.
        if (++calls % 2 == 1)
            throw std::bad_alloc();
        throw 42;
    });
    write_text(path, "log_level: warn\n");
    ASSERT_TRUE(eventually([&] { return calls >= 1; }));
    std::this_thread::sleep_for(300ms);
    write_text(dir / ".tmp", "log_level: info\n");
    ASSERT_EQ(std::rename((dir / ".tmp").c_str(), path.c_str()), 0);
    // A second call is possible only if the thread outlived the first exception.
    ASSERT_TRUE(eventually([&] { return calls >= 2; }));
    // The counter rises before the throw and the message follows after it, so the log has to be
    // polled too.
    EXPECT_TRUE(eventually([&] {
        return capture->contains(Level::warn, "zerun_server::config::watcher", "Config watcher error: std::bad_alloc") &&
               capture->contains(Level::warn, "zerun_server::config::watcher", "Config watcher error: unknown exception");
    }));
    running.stop();
}

TEST(ConfigWatcher, DeletedFileKeepsTheCachedConfiguration)
{
    WatchedConfig w;
    ASSERT_EQ(::unlink(w.path().c_str()), 0);
    // The removal is an accepted event and leads to a reload attempt, which fails for want of a
    // file.
    ASSERT_TRUE(eventually([&] { return w.count("Failed to reload configuration from ") == 1; }));
    EXPECT_EQ(w.count("Config watcher accepted event kind=Remove"), 1);
    EXPECT_EQ(w.store->load()->log_level, "warn");
}

TEST(ConfigWatcher, RunsOnItsNamedThreadAndStopsIt)
{
    // Despite its name this returns a number: how many threads of this process are called
    // "config-watcher". The kernel ends each comm file with a newline, and the 14 characters fit
    // its limit of 15.
    auto thread_names = [] {
        std::vector<std::string> names;
        DIR* d = ::opendir("/proc/self/task");
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            names.push_back(zerun_test::read_text(std::string("/proc/self/task/") + e->d_name + "/comm"));
        }
        ::closedir(d);
        return std::count(names.begin(), names.end(), "config-watcher\n");
    };
    // Later counts are compared with this one, so a watcher thread that already exists does not
    // matter.
    const auto before = thread_names();
    {
        WatchedConfig w;
        EXPECT_EQ(thread_names(), before + 1);
        w.store->stop_watcher();
        // Checked without polling, so stop_watcher must not return before the thread is gone.
        EXPECT_EQ(thread_names(), before);
        // After the stop nothing watches the file any more.
        w.replace("log_level: error\n");
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(w.reloads(), 0);
    }
    // A store that never started a watcher stops without doing anything.
    store::ConfigStore idle("/nonexistent/config.yml");
    EXPECT_NO_THROW(idle.stop_watcher());
}
