/*
 * Walks a fixed range of paths in order and updates those that exist on this host.
 * update_checkmk_files hands its list to update_present_files, which asks path_exists about each
 * path just before passing it to update_remote_file. The range and the texts behind the views are
 * read between suspensions, so they must outlive the task.
 */
#include "manager/updater/checkmk.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "manager/updater/display.hpp"
#include "manager/updater/remote.hpp"

namespace zerun_server::manager::updater::checkmk {

bool path_exists(std::string_view path)
{
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0)
        return true;
    // errno is copied at once, before another call can change it.
    const int err = errno;
    if (kind_of_errno(err) == ErrorKind::not_found)
        return false;
    throw Error::os(err).context(fmt::format("Failed to read metadata for {}", path));
}

runtime::Task<void> update_present_files(std::string_view title, const std::string_view* begin,
                                         const std::string_view* end, std::string_view log_target, bool quiet)
{
    display_info(quiet, title);
    for (const std::string_view* it = begin; it != end; ++it) {
        const std::string path(*it);
        bool present = false;
        // The update itself stays outside this try, so only a failed check gets the context and
        // the log record.
        try {
            present = path_exists(path);
        } catch (const Error& e) {
            Error wrapped = e.context(fmt::format("Failed to check update path {}", path));
            ZLOG_ERROR(log_target, "{}", wrapped.message());
            throw wrapped;
        }
        if (!present)
            continue;
        co_await update_remote_file(path, quiet);
    }
}

runtime::Task<void> update_checkmk_files(bool quiet)
{
    co_await update_present_files("Check Checkmk files for updates ...", CHECKMK_FILES.data(),
                                  CHECKMK_FILES.data() + CHECKMK_FILES.size(), CHECKMK_TARGET, quiet);
}

} // namespace zerun_server::manager::updater::checkmk
