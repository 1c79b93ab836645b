#pragma once
// Keeps a cached configuration current: an inotify watch on the configuration file's directory
// and one thread, "config-watcher", that filters the events, debounces them and reloads.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/sys.hpp"

namespace zerun_server::config::watcher {

// How long one wait for an event lasts before the loop looks again.
inline constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{200};
// No reload starts sooner than this after the last successful one; an event inside the window is
// remembered and reloaded once the window has passed.
inline constexpr std::chrono::milliseconds DEBOUNCE_INTERVAL{250};

enum class EventKind { create, remove, modify, access, other, unspecified };
enum class ModifyKind { data, metadata, name, other, unspecified };

struct Event {
    EventKind kind = EventKind::unspecified;
    ModifyKind modify = ModifyKind::unspecified; // meaningful for modify only
    std::vector<std::string> paths;
    bool need_rescan = false; // the kernel dropped events
};

// Debug renderings for the watcher's records: "Modify(Data)", ["/etc/zerun/config.yml"].
std::string kind_text(const Event& event);
std::string paths_text(const Event& event);

// Two paths naming the same place, compared component by component ("a//b/" equals "a/b").
bool same_path(std::string_view a, std::string_view b);

// Whether the event should cause a reload of the file at config_path.
bool is_config_event(const Event& event, std::string_view config_path);

// One running watch. The reload function reads the file into the cache and says whether it
// succeeded; it is called on the watcher thread.
//
// With a delay, the inotify watch is set up by the thread once the delay has passed without a
// stop: a short command never pays for a watch it does not live to use (ending one costs the
// kernel a grace period of its own, milliseconds that the process would wait for at its exit). A
// change of the file within the delay is found by comparing the file with what it was at the
// start, and reloaded then.
class ConfigWatcher {
public:
    // Throws "Failed to create config watcher", "Failed to watch {}" (the directory) or
    // "Failed to start config watcher thread". With a delay the directory is checked at once and
    // a later failure to set up the watch is logged as a watcher error.
    ConfigWatcher(std::string config_path, std::function<bool()> reload,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~ConfigWatcher();
    ConfigWatcher(const ConfigWatcher&) = delete;
    ConfigWatcher& operator=(const ConfigWatcher&) = delete;

    // Wakes the thread at once, waits for it to end ("Failed to join config watcher thread"),
    // then ends the watch. Further calls do nothing.
    void stop();

private:
    void config_watcher_thread(const std::string& watched);
    // The loop: returns when the stop is asked for.
    void run_config_watcher(const std::string& watched);
    bool stop_requested();
    // Waits on the stop channel alone; true when the stop came.
    bool wait_for_stop(std::chrono::milliseconds limit);
    // Creates the inotify instance and watches the directory; throws like the constructor.
    void start_watch(const std::string& dir);
    void close_fds();

    std::string config_path_;
    std::function<bool()> reload_;
    tools::sys::UniqueFd inotify_fd_;
    tools::sys::UniqueFd stop_fd_;
    std::chrono::milliseconds delay_;
    // The file as it was at the start (for a delayed watch): its identity, size and times.
    struct FileState {
        bool present = false;
        unsigned long long dev = 0, ino = 0;
        long long size = 0, mtime_ns = 0, ctime_ns = 0;
        bool operator==(const FileState&) const = default;
    };
    static FileState file_state(const std::string& path);
    FileState initial_state_;
    std::thread thread_;
};

} // namespace zerun_server::config::watcher
