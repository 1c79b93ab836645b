/*
 * Gathers a short answer in memory through the same streaming call the file downloads use.
 * RemoteText is filled by the head and chunk functions on the blocking pool and emptied by finish
 * after the wait, so the two never overlap.
 */
#include "manager/downloader/remote.hpp"

#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "manager/downloader/url.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::downloader::remote {

namespace http = tools::http;

void RemoteText::on_head(const http::Response& head)
{
    if (!uses_https(head.url))
        throw Error(fmt::format("Remote metadata request redirected to a non HTTPS URL {}", head.url));
    download::check_content_length(head.content_length(), REMOTE_TEXT_LIMIT);
}

void RemoteText::on_chunk(std::string_view chunk)
{
    // body_ never exceeds the limit, so the subtraction cannot wrap: after 65530 bytes, 6 more
    // still fit.
    if (chunk.size() > REMOTE_TEXT_LIMIT - body_.size())
        throw download::download_too_large_error(REMOTE_TEXT_LIMIT);
    body_.append(chunk);
}

std::string RemoteText::finish() &&
{
    std::size_t bad = 0;
    // Checked on the whole body, because a chunk may end in the middle of a character.
    if (!tools::text::is_valid_utf8(body_, &bad))
        throw Error(ErrorKind::invalid_data, fmt::format("invalid utf-8 sequence from index {}", bad))
            .context("Response text was not valid UTF-8");
    return std::move(body_);
}

runtime::Task<std::string> fetch_remote_metadata(download::PreparedRequest request, std::string send_context,
                                                 std::function<void(const http::Response&)> check_status)
{
    RemoteText text;
    std::function<void(const http::Response&)> on_head = [&](const http::Response& head) {
        // The caller's test goes first, so its error wins when the status is bad and the length is
        // too large as well.
        if (check_status)
            check_status(head);
        text.on_head(head);
    };
    std::function<void(std::string_view)> on_chunk = [&](std::string_view chunk) { text.on_chunk(chunk); };
    co_await download::stream_response(request, send_context, on_head, on_chunk);
    co_return std::move(text).finish();
}

} // namespace zerun_server::manager::downloader::remote
