#pragma once
// The program's one configuration file: its parsed form, the process-wide cached copy (loaded on
// first use, replaced by the watcher after a change), the getters that turn a failed load into a
// warning and a fallback, and the only writer, which sets `geoip_enabled`.

#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/files/trim.hpp"

namespace zerun_server::config::watcher {
class ConfigWatcher;
}

namespace zerun_server::config::store {

inline constexpr std::string_view CONFIG_PATH = "/etc/zerun/config.yml";
// The largest configuration file read (1 MiB): the parsed tree takes many times the text, so a
// huge file is refused before it is read rather than exhausting memory.
inline constexpr std::size_t CONFIG_MAX_BYTES = 1048576;
// Lines kept for a `trim_logs` entry given as a bare path.
using tools::files::trim::TRIM_DEFAULT_LINES;

struct TrimLogEntry {
    std::string path;
    std::uint64_t lines = TRIM_DEFAULT_LINES;
    bool operator==(const TrimLogEntry&) const = default;
};

struct AppConfig {
    std::optional<std::string> update_time;
    std::string log_level = "info";
    bool zerun_debug = false;
    std::vector<TrimLogEntry> trim_logs;
    std::optional<bool> geoip_enabled;
    std::optional<bool> blocklist_enabled;
    bool operator==(const AppConfig&) const = default;
};

// CONFIG_PATH as a path.
std::string config_path();

// Parses the text of a configuration file. Throws an Error with the reader's message (a key given
// twice, a value of the wrong kind with its position, a `trim_logs` element of neither shape).
AppConfig parse_config(std::string_view text);

// Reads and parses the file without touching the cache ("Failed to read config file: {}",
// "Failed to parse YAML"). Only a regular file of at most CONFIG_MAX_BYTES is read; any failure,
// running out of memory included, is an Error.
AppConfig load_config_file(const std::string& path = config_path());

// The cached configuration of one file, with the watcher that keeps it current. The process has
// one for CONFIG_PATH (behind the free functions below); tests make their own over a temporary
// directory.
class ConfigStore {
public:
    explicit ConfigStore(std::string path = config_path());
    ~ConfigStore(); // stops the watcher
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    const std::string& path() const noexcept { return path_; }

    // The current snapshot; the first call starts the watcher, then loads the file. A failure
    // leaves the cache empty, so the next call tries again.
    std::shared_ptr<const AppConfig> load();

    std::optional<std::string> update_time();
    std::optional<bool> geoip_enabled();
    bool blocklist_enabled();

    // Reads the file and replaces the cached snapshot; false (after a warning) when that fails.
    bool reload_config();

    // Ends the watcher thread and the file watch; nothing when none runs.
    void stop_watcher();
    bool watcher_running();

    // Watchers started from now on set up their file watch only after the delay (see
    // watcher::ConfigWatcher); changes within it are found by comparing the file.
    void set_watch_delay(std::chrono::milliseconds delay);

private:
    void ensure_watcher();

    std::string path_;
    std::shared_mutex cache_mutex_;
    std::shared_ptr<const AppConfig> cache_;
    std::mutex watcher_mutex_;
    std::unique_ptr<watcher::ConfigWatcher> watcher_;
    std::chrono::milliseconds watch_delay_{0};
};

// The process's store for CONFIG_PATH.
ConfigStore& process_store();

// The cached configuration (the first call starts the watcher and loads the file).
std::shared_ptr<const AppConfig> load_config();
// Each gives the value, or after a warning record the fallback (not set; true for the blocklist).
std::optional<std::string> config_update_time();
std::optional<bool> config_geoip_enabled();
bool config_blocklist_enabled();

// Sets `geoip_enabled` in the configuration file and replaces the file atomically (mode 0644);
// every other key keeps its value and place. A missing or blank file starts from the defaults.
void set_config_flag(bool value, const std::string& path = config_path());

// The text set_config_flag writes for a file holding the given text: the mapping with
// `geoip_enabled` set (the defaults when the text is blank or only comments). Throws the errors
// of set_config_flag's parse.
std::string config_text_with_flag(std::string_view text, bool value);

// Stops the process's configuration watcher (the end of a successful main body).
void stop_config_watcher();

// For a command that likely ends within moments: the process's watcher, once started, waits one
// receive timeout before it watches the file, so a command that ends sooner never sets up (and
// never has to end) a watch.
void defer_config_watch();

} // namespace zerun_server::config::store
