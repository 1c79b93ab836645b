#pragma once
// Downloads into files: a GET request on the shared HTTPS client whose answer streams, chunk by
// chunk, into a temporary file beside the target; only a complete body of at most 100 MiB is
// renamed over the target. Every failure leaves the target as it was and removes the temporary
// file. The management-server form adds the stored login as HTTP basic authentication.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"
#include "tools/files/replace.hpp"
#include "tools/http.hpp"

namespace zerun_server::manager::downloader::download {

inline constexpr std::string_view TARGET = "zerun_server::manager::downloader::download";
inline constexpr std::uint64_t DOWNLOAD_SIZE_LIMIT = 104857600; // 100 MiB
inline constexpr unsigned DOWNLOAD_FILE_MODE = 0644;

inline constexpr std::string_view SEND_WITHOUT_LOGIN = "Failed to send request without login data";
inline constexpr std::string_view SEND_WITH_LOGIN = "Failed to send request with login data";

// A request ready to be sent, with the client it goes through.
struct PreparedRequest {
    std::shared_ptr<const tools::http::Client> client;
    tools::http::Request request;
};

// A GET of the address (already checked by validate_https_url) on the client.
PreparedRequest prepare_get(std::shared_ptr<const tools::http::Client> client, const boost::urls::url_view& url);

// The request with "Authorization: Basic base64(user:password)".
PreparedRequest basic_auth_header(PreparedRequest request, std::string_view username, std::string_view password);

// "Download exceeds {limit} bytes".
Error download_too_large_error(std::uint64_t limit);
// Fails with download_too_large_error when an announced length exceeds the limit.
void check_content_length(std::optional<std::uint64_t> announced, std::uint64_t limit);

// "{parent}/.{name}.download.{pid}.{nanoseconds}.tmp" ("Download target has no parent directory",
// "Download target is missing a file name", "Failed to read system time").
std::string download_temp_path(std::string_view target);

// Removes a partial download's temporary file; a failed removal is only logged.
void remove_partial_download(tools::files::AtomicReplace& partial);

// "{code} {reason}", "<unknown status code>" in place of a reason the table does not know.
std::string status_text(long status);

// Sends the request and hands the final answer's head and body to the two functions (on the
// blocking pool). A failure before the head arrived is reported under send_context, one while the
// body was read as "Failed to read response chunk"; what the functions throw comes back as it is.
runtime::Task<tools::http::Response> stream_response(const PreparedRequest& request, std::string_view send_context,
                                                     std::function<void(const tools::http::Response&)> on_head,
                                                     std::function<void(std::string_view)> on_chunk);

// Streams the answer to the request into target (see the header comment); send_context names a
// failure to send the request or to receive the answer's head. The new file has mode 0644 (less
// the umask), or exactly `mode` when one is given: then the temporary file is private while it is
// written and gets the mode on its descriptor before the rename, so the target never shows the
// new content with another mode, and nothing is ever changed through the target's name.
runtime::Task<void> download_file(PreparedRequest request, std::string target, std::string send_context,
                                  std::optional<unsigned> mode = std::nullopt);

// The same for an https address, with the stored management-server login.
runtime::Task<void> download_file_with_login(std::string address, std::string target,
                                             std::optional<unsigned> mode = std::nullopt);

} // namespace zerun_server::manager::downloader::download
