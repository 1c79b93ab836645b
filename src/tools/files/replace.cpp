/*
 * Carries one replacement from a temporary file to its final name. AtomicReplace::begin creates
 * the file and enters State::open, write fills it, and then either commit_or_keep renames it
 * (committed) or discard unlinks it (aborted). Both end states are final, and state_ alone decides
 * whether destruction still has a file to remove. After begin the steps use dir_ and fd_, so dir_
 * must stay open until the rename or the removal.
 */
#include "tools/files/replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/files/io.hpp"
#include "tools/files/path.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::files::replace {

namespace {

std::string nanos_since_epoch()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        throw Error("Failed to read system time");
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

std::uint32_t pid() { return static_cast<std::uint32_t>(::getpid()); }

} // namespace

std::string sibling_temp_name(std::string_view name)
{
    return fmt::format(".{}.tmp.{}.{}", name, pid(), nanos_since_epoch());
}

std::string download_temp_name(std::string_view name)
{
    return fmt::format(".{}.download.{}.{}.tmp", name, pid(), nanos_since_epoch());
}

AtomicReplace AtomicReplace::begin(std::string_view target, unsigned mode, TempName style)
{
    // For "config.yml" the parent is the empty relative path, which is accepted; "" and "/" have
    // none and fail here, while "x/.." fails at the name below.
    std::optional<std::string> parent = path::parent(target);
    if (!parent)
        throw Error("Target path is missing a parent directory");
    std::optional<std::string_view> name = path::final_name(target);
    if (!name || !text::is_valid_utf8(*name))
        throw Error("Target path is missing a file name");

    AtomicReplace r;
    r.target_ = std::string(target);
    r.target_name_ = std::string(*name);
    r.temp_name_ = style == TempName::tmp ? sibling_temp_name(*name) : download_temp_name(*name);
    // Placed in the target's own directory, so the rename stays within one directory and can
    // replace the target in one step.
    r.temp_path_ = path::join(*parent, r.temp_name_);
    r.mode_ = mode & 07777;
    try {
        io::Beneath at = io::open_parent_beneath_root(r.temp_path_);
        // O_EXCL makes an existing file of that name an error instead of reusing it.
        r.fd_ = io::open_in(at, O_RDWR | O_CREAT | O_EXCL, r.mode_);
        r.dir_ = std::move(at.dir);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to open {}", r.temp_path_));
    }
    // Set only once the file exists. If the open fails, r is still aborted and its destructor
    // unlinks nothing, so a file that already had the name survives.
    r.state_ = State::open;
    return r;
}

AtomicReplace::AtomicReplace(AtomicReplace&& other) noexcept
    : target_(std::move(other.target_)), temp_path_(std::move(other.temp_path_)),
      temp_name_(std::move(other.temp_name_)), target_name_(std::move(other.target_name_)),
      dir_(std::move(other.dir_)), fd_(std::move(other.fd_)), mode_(other.mode_),
      state_(std::exchange(other.state_, State::aborted))
{
}

AtomicReplace& AtomicReplace::operator=(AtomicReplace&& other) noexcept
{
    if (this != &other) {
        // Removes this object's own unfinished temporary file while its name and directory are
        // still known.
        abort();
        target_ = std::move(other.target_);
        temp_path_ = std::move(other.temp_path_);
        temp_name_ = std::move(other.temp_name_);
        target_name_ = std::move(other.target_name_);
        dir_ = std::move(other.dir_);
        fd_ = std::move(other.fd_);
        mode_ = other.mode_;
        // The source becomes aborted, so its destructor leaves alone the file that now belongs
        // here.
        state_ = std::exchange(other.state_, State::aborted);
    }
    return *this;
}

void AtomicReplace::write(std::string_view data)
{
    try {
        sys::write_all(fd_.get(), data);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to write {}", temp_path_));
    }
}

void AtomicReplace::commit(CommitOptions options)
{
    try {
        commit_or_keep(options);
    } catch (...) {
        // Does nothing when the state is no longer open, so a second commit throws but leaves the
        // committed target in place.
        abort();
        throw;
    }
}

void AtomicReplace::commit_or_keep(CommitOptions options)
{
    if (state_ != State::open)
        throw Error(fmt::format("Failed to replace {}", target_));
    // Flushing comes before the rename; otherwise a crash could leave the target's name on content
    // that never reached the disk.
    if (options.sync) {
        try {
            sys::fsync(fd_.get());
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to write {}", temp_path_));
        }
    }
    if (options.exact_mode) {
        try {
            // fchmod ignores the umask: with mode 0666 and umask 022 the file was created as 0644
            // and becomes 0666 here.
            sys::fchmod(fd_.get(), static_cast<mode_t>(mode_));
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to set permissions on {}", temp_path_));
        }
    }
    try {
        sys::renameat(dir_.get(), temp_name_, dir_.get(), target_name_);
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to replace {}", target_));
    }
    // Recorded right after the rename, since the temporary name is gone and a later discard must
    // not try to unlink it.
    state_ = State::committed;
    fd_.reset();
    if (!options.sync)
        return;
    try {
        sys::fsync(dir_.get());
    } catch (const Error&) {
        // The rename is done; a directory that cannot be flushed only weakens crash safety.
    }
}

void AtomicReplace::discard()
{
    if (state_ != State::open)
        return;
    // Changed before the unlink, so if that throws, a later abort or the destructor does not try
    // again.
    state_ = State::aborted;
    fd_.reset();
    sys::unlinkat(dir_.get(), temp_name_);
}

// Swallows the removal error because it runs from the destructor and the noexcept move assignment,
// where an exception would end the program.
void AtomicReplace::abort() noexcept
{
    try {
        discard();
    } catch (...) {
    }
}

} // namespace zerun_server::tools::files::replace
