/*
 * Turns a request into a file on disk in two layers. stream_response sends the request, calls a
 * head function and a chunk function on the blocking pool, and words a failure by how far the
 * answer had come. download_file supplies those two functions: the head function judges the answer
 * and creates the temporary file, the chunk function counts and writes, and the rename follows
 * once the stream has ended without an error. Both functions share the temporary file and the byte
 * count with the coroutine, which touches them again only after the request has finished.
 */
#include "manager/downloader/download.hpp"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "manager/credentials.hpp"
#include "manager/downloader/url.hpp"
#include "tools/encryption.hpp"
#include "tools/files/dirs.hpp"
#include "tools/files/path.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::downloader::download {

namespace http = tools::http;
namespace files = tools::files;

PreparedRequest prepare_get(std::shared_ptr<const http::Client> client, const boost::urls::url_view& url)
{
    PreparedRequest r;
    r.client = std::move(client);
    r.request.method = "GET";
    r.request.url = std::string(url.buffer());
    return r;
}

PreparedRequest basic_auth_header(PreparedRequest request, std::string_view username, std::string_view password)
{
    std::string pair = fmt::format("{}:{}", username, password);
    std::string value = "Basic " + tools::encryption::base64_encode(pair);
    // The joined login is wiped once it is encoded; the header value still carries it in base64.
    tools::encryption::wipe(pair.data(), pair.size());
    auto& headers = request.request.headers;
    // Header names ignore case, so an earlier entry such as "authorization" is dropped first and
    // the request carries exactly one login.
    std::erase_if(headers, [](const auto& h) { return tools::text::ascii_lower(h.first) == "authorization"; });
    headers.emplace_back("Authorization", std::move(value));
    return request;
}

Error download_too_large_error(std::uint64_t limit) { return Error(fmt::format("Download exceeds {} bytes", limit)); }

// A missing length passes, as does one equal to the limit, so callers must still count the bytes
// that arrive.
void check_content_length(std::optional<std::uint64_t> announced, std::uint64_t limit)
{
    if (announced && *announced > limit)
        throw download_too_large_error(limit);
}

std::string download_temp_path(std::string_view target)
{
    std::optional<std::string> parent = files::path::parent(target);
    if (!parent)
        throw Error("Download target has no parent directory");
    std::optional<std::string_view> name = files::path::final_name(target);
    if (!name || !tools::text::is_valid_utf8(*name))
        throw Error("Download target is missing a file name");
    return files::path::join(*parent, files::replace::download_temp_name(*name));
}

void remove_partial_download(files::AtomicReplace& partial)
{
    // Taken before the discard so that the warning can still name the file.
    std::string temp = partial.temp_path();
    try {
        partial.discard();
    } catch (const Error& e) {
        ZLOG_WARN(TARGET, "Failed to remove partial download {}: {}", temp, e);
    }
}

std::string status_text(long status)
{
    // The range test comes before the cast, so a negative status cannot turn into a huge unsigned
    // one; 1000 gives "1000 <unknown status code>".
    std::string_view reason = status >= 0 && status < 1000 ? http::reason_phrase(static_cast<unsigned>(status)) : "";
    return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

runtime::Task<http::Response> stream_response(const PreparedRequest& request, std::string_view send_context,
                                              std::function<void(const http::Response&)> on_head,
                                              std::function<void(std::string_view)> on_chunk)
{
    // Set on the blocking-pool thread that runs the request, read here once it has finished.
    bool head_seen = false;
    // Tells an exception thrown by the caller's functions from one of the transfer itself, since
    // both leave send_async the same way.
    bool handler_failed = false;
    http::ResponseHandler handler{
        [&](const http::Response& head) {
            // Set before on_head runs, because the head has arrived even if the caller then
            // refuses it.
            head_seen = true;
            try {
                if (on_head)
                    on_head(head);
            } catch (...) {
                handler_failed = true;
                throw;
            }
        },
        [&](std::string_view chunk) {
            try {
                if (on_chunk)
                    on_chunk(chunk);
            } catch (...) {
                handler_failed = true;
                throw;
            }
        },
    };
    // The view's text belongs to the caller, so the coroutine keeps its own copy across the wait.
    std::string context(send_context);
    try {
        co_return co_await request.client->send_async(request.request, std::move(handler));
    } catch (const Error& e) {
        // Tested first: an error such as "Download exceeds ..." must not be reported as a failed
        // send or read.
        if (handler_failed)
            throw;
        if (!head_seen)
            throw e.context(context);
        throw e.context("Failed to read response chunk");
    }
}

runtime::Task<void> download_file(PreparedRequest request, std::string target, std::string send_context,
                                  std::optional<unsigned> mode)
{
    std::optional<files::AtomicReplace> partial;
    std::uint64_t total = 0;

    // Everything up to the creation of the temporary file is decided on the head alone, so a
    // refused answer costs no disk writes; this runs on the blocking pool with the request.
    std::function<void(const http::Response&)> on_head = [&](const http::Response& head) {
        // This is the status of the final answer, so a redirect that was not followed is refused
        // here as well.
        if (head.status < 200 || head.status > 299)
            throw Error(fmt::format("Failed to download file from {} with status {}", head.url, status_text(head.status)));
        if (!uses_https(head.url))
            throw Error(fmt::format("Download redirected to a non HTTPS URL {}", head.url));
        check_content_length(head.content_length(), DOWNLOAD_SIZE_LIMIT);
        files::ensure_no_symlink_ancestors(target);
        // A target whose metadata cannot be read (usually: it does not exist yet) is no link.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw Error(fmt::format("Refusing to write to symlink {}", target));
        download_temp_path(target); // the checks of the name; the replacement forms its own
        try {
            // With a mode given the file starts as 0600 and gets its real mode only after the last
            // chunk.
            partial.emplace(files::AtomicReplace::begin(target, mode ? 0600 : DOWNLOAD_FILE_MODE,
                                                        files::replace::TempName::download));
        } catch (const Error& e) {
            throw e.context("Failed to open temporary download file");
        }
    };
    // The size test comes before the write, so the file never holds more than the limit.
    std::function<void(std::string_view)> on_chunk = [&](std::string_view chunk) {
        // total never exceeds the limit, so the subtraction cannot wrap, whereas adding first
        // could. With 104857590 bytes written 10 remain: a chunk of 10 passes, one of 11 throws.
        if (chunk.size() > DOWNLOAD_SIZE_LIMIT - total)
            throw download_too_large_error(DOWNLOAD_SIZE_LIMIT);
        total += chunk.size();
        try {
            partial->write(chunk);
        } catch (const Error& e) {
            throw e.context("Failed to write downloaded file to disk");
        }
    };

    std::exception_ptr failure;
    try {
        co_await stream_response(request, send_context, on_head, on_chunk);
    } catch (...) {
        // Held so that the temporary file can be removed before the same exception goes on to the
        // caller.
        failure = std::current_exception();
    }
    if (failure) {
        // Empty when the request failed or the head was refused before the file was created; then
        // there is nothing to remove.
        if (partial)
            remove_partial_download(*partial);
        std::rethrow_exception(failure);
    }

    // Every chunk went to the file with write(2), so nothing is left to flush. Only the rename
    // makes the download visible; without a mode asked for, the file keeps its creation mode (less
    // the umask). Durability is left to the file system, as for any ordinary download.
    files::AtomicReplace& done = *partial;
    // Must precede the rename, or the target would briefly show the new content with mode 0600.
    if (mode)
        done.set_mode(*mode);
    const bool exact = mode.has_value();
    // The rename blocks, so it runs on the pool; the references stay valid because this coroutine
    // waits for it.
    auto rename = [&done, exact] { done.commit_or_keep({.sync = false, .exact_mode = exact}); };
    try {
        co_await runtime::run_blocking(rename);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed rename leaves the temporary file to be removed here, as after a failed
        // transfer.
        remove_partial_download(done);
        throw to_error(failure).context("Failed to replace download target");
    }
}

runtime::Task<void> download_file_with_login(std::string address, std::string target, std::optional<unsigned> mode)
{
    std::shared_ptr<const http::Client> client = http::shared_http_client();
    // Checked before the login is looked up, so a refused address costs no key derivation and no
    // login is attached to it.
    boost::urls::url url = validate_https_url(address);
    // Decrypting derives a key with Argon2id, which would hold up the asynchronous threads.
    auto lookup = [] { return credentials::legacy_manager_login(); };
    credentials::Credentials login = co_await runtime::run_blocking(lookup);
    PreparedRequest request = basic_auth_header(prepare_get(std::move(client), url), login.username, login.password);
    co_await download_file(std::move(request), std::move(target), std::string(SEND_WITH_LOGIN), mode);
}

} // namespace zerun_server::manager::downloader::download
