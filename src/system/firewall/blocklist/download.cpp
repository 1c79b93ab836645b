// One blocklist's download: the HTTPS request that feeds the list format's streaming parser.

#include "system/firewall/blocklist/download.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "tools/http.hpp"

namespace zerun_server::system::firewall::blocklist::download {

namespace {

std::string_view reason_phrase(long code)
{
    return code < 0 ? std::string_view() : tools::http::reason_phrase(static_cast<unsigned>(code));
}

// Only https addresses are fetched, so a redirect elsewhere is not followed: its 3xx response
// then fails the status check.
tools::http::RedirectAction https_only(const boost::urls::url_view& next, const std::vector<boost::urls::url>&)
{
    return next.scheme() == "https" ? tools::http::RedirectAction::follow : tools::http::RedirectAction::stop;
}

} // namespace

std::string status_text(long code)
{
    std::string_view phrase = reason_phrase(code);
    return fmt::format("{} {}", code, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

runtime::Task<std::vector<BlocklistEntry>> download_blocklist(std::string url, DownloadSettings settings)
{
    ZLOG_INFO(DOWNLOAD_TARGET, "Downloading firewall blocklist from {}", url);

    tools::http::ClientSettings client_settings;
    client_settings.total_timeout = std::chrono::seconds(BLOCKLIST_TIMEOUT_SECS);
    client_settings.user_agent = std::string(BLOCKLIST_USER_AGENT);
    client_settings.max_redirects = BLOCKLIST_MAX_REDIRECTS;
    client_settings.redirect_policy = https_only;
    if (settings.ca_file)
        client_settings.ca_file = *settings.ca_file;
    // Throws "Failed to build HTTP client" with the reason below it.
    auto client = tools::http::Client::build(std::move(client_settings));

    // Failures raised by the checks below pass through the client unchanged; the client's own
    // failures are told apart by whether the response head had arrived.
    struct State {
        BlocklistBodyParser parser;
        bool head_seen = false;
        bool own_failure = false;
    };
    auto state = std::make_shared<State>();
    tools::http::ResponseHandler handler;
    handler.on_head = [state, url](const tools::http::Response& head) {
        state->head_seen = true;
        state->own_failure = true;
        if (head.status == 404)
            throw Error(fmt::format("Blocklist URL {} returned 404 Not Found", url));
        if (head.status < 200 || head.status > 299)
            throw Error(fmt::format("Blocklist URL {} returned unexpected status: {}", url, status_text(head.status)));
        if (auto length = head.content_length()) {
            if (*length > BLOCKLIST_MAX_BYTES)
                throw Error("Blocklist response exceeds the maximum size");
            state->parser.expect_bytes(*length);
        }
        state->own_failure = false;
    };
    handler.on_body = [state](std::string_view chunk) {
        state->own_failure = true;
        state->parser.feed(chunk);
        state->own_failure = false;
    };

    tools::http::Request request;
    request.url = url;
    try {
        co_await client->send_async(std::move(request), std::move(handler));
    } catch (const Error& e) {
        if (state->own_failure)
            throw;
        if (state->head_seen)
            throw e.context("Failed to read blocklist response chunk");
        throw e.context(fmt::format("Failed to download firewall blocklist from {}", url));
    }
    co_return state->parser.finish();
}

} // namespace zerun_server::system::firewall::blocklist::download
