/*
 * Brings one managed file up to date from the management server when a login is available,
 * otherwise from its packaged copy. update_remote_file refuses symbolic links first and then picks
 * one of the two routes. The server route reads version and path from the local file's own header,
 * fetches the remote header once for the version and once for the mode, and downloads only when
 * the versions differ. managed_file_url has to accept the address before the first request,
 * because each request carries the login.
 */
#include "manager/updater/remote.hpp"

#include <sys/stat.h>

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "manager/credentials.hpp"
#include "manager/downloader/download.hpp"
#include "manager/downloader/remote.hpp"
#include "manager/downloader/url.hpp"
#include "manager/metadata.hpp"
#include "manager/updater/display.hpp"
#include "manager/updater/packaged.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/path.hpp"
#include "tools/http.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::updater::remote {

namespace http = tools::http;
namespace download = downloader::download;

namespace {

constexpr std::string_view SCRIPTS_DIR = "/srv/zerun/scripts";

// One of the two header lookups: the whole remote copy as text, refused unless its status is 2xx.
runtime::Task<std::string> fetch_header(const boost::urls::url& url, const std::string& address,
                                        std::string send_context, std::string_view what)
{
    std::shared_ptr<const http::Client> client = http::shared_http_client();
    auto lookup = [] { return credentials::legacy_manager_login(); };
    // The login lookup blocks, so it runs on the blocking pool and not on the worker's loop. It is
    // repeated for each header request, and nothing is kept between the two.
    credentials::Credentials login = co_await runtime::run_blocking(lookup);
    download::PreparedRequest request =
        download::basic_auth_header(download::prepare_get(std::move(client), url), login.username, login.password);
    // Capturing address by reference is sound because the caller's coroutine holds the string and
    // stays suspended until this one has finished.
    std::function<void(const http::Response&)> check_status = [&address, what](const http::Response& head) {
        if (head.status < 200 || head.status > 299)
            throw Error(fmt::format("Failed to get remote {} for {}: {}", what, address, download::status_text(head.status)));
    };
    co_return co_await downloader::remote::fetch_remote_metadata(std::move(request), std::move(send_context),
                                                                 std::move(check_status));
}

runtime::Task<void> update_from_packaged(const std::string& path, bool quiet)
{
    const bool script = tools::files::path::within(path, SCRIPTS_DIR);
    // install_packaged_file treats a missing script as nothing to do and succeeds. Checking here
    // first turns that case into an error the operator sees.
    if (script && !metadata::can_open_file(path))
        throw Error("Target script is missing, run setup to deploy packaged scripts first");
    std::optional<std::string> packaged = packaged::packaged_asset_path(path);
    // A path outside the three deployed areas has no packaged copy, so it can only be updated with
    // a login.
    if (!packaged)
        throw Error(fmt::format("Login data is required to update {}", path));
    // Passing script as only_if_target_exists keeps a script that disappears after the check above
    // from being created anew.
    co_await packaged::install_packaged_file(path, std::move(*packaged), quiet, script);
}

runtime::Task<void> update_from_manager(const std::string& path, bool quiet)
{
    // The name is a view into path, which stays alive across the awaits below because
    // update_remote_file holds the string in its own frame.
    std::optional<std::string_view> name = tools::files::path::final_name(path);
    if (!name)
        throw Error("Failed to get file name");
    if (!tools::text::is_valid_utf8(*name))
        throw Error("Failed to convert file name to string");
    const std::string local_version =
        with_context("Failed to get local version", [&] { return metadata::read_local_version(path); });
    const std::string remote_dir =
        with_context("Failed to get remote path", [&] { return metadata::header_remote_path(path); });
    // This is the same text that managed_file_url joins and checks on the next line, so its host
    // and port check also covers the download, which takes the string and not the parsed url.
    const std::string address = fmt::format("{}{}{}", downloader::MANAGER_BASE_URL, remote_dir, *name);
    const boost::urls::url url = managed_file_url(downloader::MANAGER_BASE_URL, remote_dir, *name);

    const std::string version_text =
        co_await fetch_header(url, address, "Failed to send request for remote version", "version");
    const std::string remote_version = metadata::find_remote_version(version_text);
    const std::string power_text = co_await fetch_header(url, address, "Failed to send request for remote power", "power");
    const std::string power = metadata::find_remote_power(power_text);

    // The mode is checked on every check, not only on real updates, and before anything is written.
    unsigned mode = 0;
    try {
        // The error is logged here together with the path and then passed on unchanged; at this
        // point the old file has not been touched.
        mode = metadata::parse_permission_bits(power);
    } catch (const Error& e) {
        ZLOG_ERROR(REMOTE_TARGET, "Invalid remote power for {}: {}", path, e.message());
        throw;
    }

    // Equality of the texts decides, not their order: a remote version lower than the local one is
    // installed too, and "1.2" against "1.2.0" counts as a difference.
    if (local_version == remote_version) {
        ZLOG_INFO(REMOTE_TARGET, "{} is already up to date", path);
        co_return;
    }

    co_await download::download_file_with_login(address, path, mode);

    // Read from the disk again, so the success line below is written only once the file in place
    // carries the version that the server announced.
    const std::string installed_version = metadata::read_local_version(path);
    if (installed_version != remote_version)
        throw Error(fmt::format("Update failed from version {} to {}", local_version, remote_version));
    const std::string line = fmt::format("Updating {} from version {} to {}", *name, local_version, remote_version);
    ZLOG_INFO(REMOTE_TARGET, "{}", line);
    if (!quiet)
        display::print_line(line);
}

} // namespace

boost::urls::url managed_file_url(std::string_view base, std::string_view remote_dir, std::string_view name)
{
    Error leaves(fmt::format("Remote path {} leaves the management server", remote_dir));
    // The parts are joined with nothing in between, so without the leading slash the directory
    // could run on from the host name: a base ending in "m.example" and the directory ".net/x/"
    // would give the host "m.example.net".
    if (!remote_dir.starts_with('/'))
        throw leaves;
    boost::urls::url url = downloader::validate_https_url(fmt::format("{}{}{}", base, remote_dir, name));
    boost::urls::url home = downloader::validate_https_url(base);
    // Compares the parsed addresses and not their text, so whatever the joined string turns into,
    // it is accepted only if host and port are still those of the base.
    if (url.encoded_host() != home.encoded_host() || http::effective_port(url) != http::effective_port(home))
        throw leaves;
    return url;
}

runtime::Task<void> update_remote_file(std::string path, bool quiet)
{
    ZLOG_INFO(REMOTE_TARGET, "Checking Zerun file {}", path);
    tools::files::ensure_no_symlink_ancestors(path);
    struct stat st {};
    // lstat looks at the last component itself without following it, while the call above deals
    // with the directories leading to it. When lstat fails, for example because the file does not
    // exist, the update goes on and the chosen route decides what a missing file means.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw Error(fmt::format("Refusing to update symlink {}", path));
    auto available = [] { return credentials::credentials_available(credentials::LEGACY_MANAGER); };
    // The availability check also runs on the blocking pool. It alone selects the route: a failure
    // in the server route is passed to the caller and does not fall back to the packaged copy.
    if (co_await runtime::run_blocking(available))
        co_await update_from_manager(path, quiet);
    else
        co_await update_from_packaged(path, quiet);
}

} // namespace zerun_server::manager::updater::remote
