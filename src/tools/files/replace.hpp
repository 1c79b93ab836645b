#pragma once
// Replacing a file so that no reader ever sees it half-written: the new content goes into a hidden
// temporary file created exclusively beside the target, is flushed to disk and renamed over the
// target, and the directory is flushed. Until the commit the target is untouched; an abandoned
// replacement (abort, an exception, destruction) removes its temporary file. The directory is
// walked once without following links and held open, so the mode, the rename and the removal go
// through descriptors and nothing is resolved by name again.

#include <string>
#include <string_view>

#include "tools/sys.hpp"

namespace zerun_server::tools::files::replace {

// ".{name}.tmp.{pid}.{nanoseconds since the epoch}" ("Failed to read system time" when the clock
// reads before 1970).
std::string sibling_temp_name(std::string_view name);
// ".{name}.download.{pid}.{nanoseconds since the epoch}.tmp", the name a download streams into.
std::string download_temp_name(std::string_view name);

enum class TempName { tmp, download };

class AtomicReplace {
public:
    // Creates the temporary file beside target (exclusive, no-follow, close-on-exec, creation mode
    // `mode` before the umask). Fails with "Target path is missing a parent directory", "Target
    // path is missing a file name", "Failed to read system time" or "Failed to open {temp}".
    static AtomicReplace begin(std::string_view target, unsigned mode, TempName style = TempName::tmp);

    AtomicReplace(AtomicReplace&& other) noexcept;
    AtomicReplace& operator=(AtomicReplace&& other) noexcept;
    AtomicReplace(const AtomicReplace&) = delete;
    AtomicReplace& operator=(const AtomicReplace&) = delete;
    ~AtomicReplace() { abort(); }

    // The open temporary file, for reading and writing (writes, fchown, checks of what was
    // written, all by descriptor).
    int fd() const noexcept { return fd_.get(); }
    const std::string& temp_path() const noexcept { return temp_path_; }
    const std::string& target() const noexcept { return target_; }
    // The directory holding both, open.
    int dir_fd() const noexcept { return dir_.get(); }

    // Appends data ("Failed to write {temp}").
    void write(std::string_view data);
    // The mode the committed file gets exactly, whatever the umask; the begin mode by default.
    void set_mode(unsigned mode) noexcept { mode_ = mode & 07777; }

    // How commit makes the new file final.
    struct CommitOptions {
        // Flush the file to disk before the rename and the directory after it. A download that
        // only has to appear whole (never half-written) may leave durability to the file system.
        bool sync = true;
        // Set the mode exactly, whatever the umask; false keeps the creation mode less the umask.
        bool exact_mode = true;
    };

    // Flushes the file ("Failed to write {temp}"), sets the mode exactly ("Failed to set
    // permissions on {temp}"), renames it over the target ("Failed to replace {target}") and
    // flushes the directory (best effort). On failure the temporary file is removed and the target
    // is as it was.
    void commit() { commit(CommitOptions{}); }
    void commit(CommitOptions options);
    // As commit, but a failure leaves the temporary file in place for the caller to discard().
    void commit_or_keep(CommitOptions options);
    // Removes the temporary file unless committed; safe to call more than once.
    void abort() noexcept;
    // Removes the temporary file now and reports a failed removal (the system's error); the
    // replacement is abandoned either way. Nothing happens once committed or abandoned.
    void discard();

    bool committed() const noexcept { return state_ == State::committed; }

private:
    enum class State { open, committed, aborted };
    AtomicReplace() = default;

    std::string target_;
    std::string temp_path_;
    std::string temp_name_;
    std::string target_name_;
    sys::UniqueFd dir_;
    sys::UniqueFd fd_;
    unsigned mode_ = 0;
    State state_ = State::aborted;
};

} // namespace zerun_server::tools::files::replace

namespace zerun_server::tools::files {
using replace::AtomicReplace;
} // namespace zerun_server::tools::files
