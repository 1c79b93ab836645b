/*
 * Fetches an SSH key over HTTPS: the given address is checked, the client runs with settings that
 * put redirects through the same check, and the collected body is parsed as a key. The check works
 * on the address text alone and sends number-like names and mapped IPv6 addresses through one IPv4
 * test. The response handler refuses a response by throwing its own type, which the downloading
 * coroutine keeps apart from client errors when it picks the message for the caller.
 */
#include "system/setup/config/ssh/key_download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "error.hpp"
#include "system/setup/config/ssh/authorized_keys.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::ssh::key_download {

namespace {

namespace urls = boost::urls;
namespace http = tools::http;

bool ipv4_refused(std::uint32_t a)
{
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return a == 0 || in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0xA9FE0000, 16) || in(0xE0000000, 4);
}

bool ipv6_refused(const std::array<unsigned char, 16>& b)
{
    static constexpr std::array<unsigned char, 16> zero{};
    std::array<unsigned char, 16> loopback{};
    loopback[15] = 1;
    if (b == zero || b == loopback)
        return true;
    if (b[0] == 0xFF)                              // ff00::/8 multicast
        return true;
    if ((b[0] & 0xFE) == 0xFC)                     // fc00::/7 unique local
        return true;
    // The mask 0xC0 keeps the top two bits of the second byte, so fe80 to febf match and fec0 does
    // not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)     // fe80::/10 link-local
        return true;
    // ::ffff:a.b.c.d reaches the IPv4 address it carries.
    if (std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xFF && b[11] == 0xFF)
        return ipv4_refused((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
    return false;
}

// A host name the system's resolver would read as an IPv4 address (inet_aton's forms: one to
// four parts, decimal, octal or hexadecimal), with one final dot allowed.
std::optional<std::uint32_t> numeric_ipv4(std::string host)
{
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    // This test comes before inet_aton, which in common C libraries accepts an address followed by
    // white space and other text. It knows lower case only, so the host must be lowered by the
    // caller. A name such as "beef" gets past it and is then turned down by inet_aton.
    if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string::npos)
        return std::nullopt;
    struct in_addr addr {};
    if (::inet_aton(host.c_str(), &addr) == 0)
        return std::nullopt;
    // inet_aton stores network byte order, while ipv4_refused compares host order: "127.1" has to
    // arrive there as 0x7F000001.
    return ntohl(addr.s_addr);
}

// A refusal by the response handler, told apart from the client's own failures.
struct Refusal {
    // Not derived from Error, so the catch for Error in download_ssh_key does not take it and adds
    // no request or chunk context.
    Error error;
};

std::string status_text(long status)
{
    std::string_view reason = http::reason_phrase(static_cast<unsigned>(status));
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

} // namespace

bool is_allowed_key_url(const urls::url_view& url)
{
    if (tools::text::ascii_lower(url.scheme()) != "https")
        return false;
    // A password can follow an empty user name, so both parts are tested.
    if (!url.encoded_user().empty() || url.has_password())
        return false;
    std::string host = tools::text::ascii_lower(url.encoded_host_address());
    if (!url.has_authority() || host.empty())
        return false;
    // The leading dot limits the match to names under that domain: "printer.local" is refused,
    // "mylocal" is not.
    if (host == "localhost" || host.ends_with(".local"))
        return false;
    switch (url.host_type()) {
    case urls::host_type::ipv4: {
        auto b = url.host_ipv4_address().to_bytes();
        return !ipv4_refused((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
    }
    case urls::host_type::ipv6: {
        auto b = url.host_ipv6_address().to_bytes();
        std::array<unsigned char, 16> bytes{};
        std::copy(b.begin(), b.end(), bytes.begin());
        return !ipv6_refused(bytes);
    }
    // Short or non-decimal forms such as "127.1" are no IPv4 literals to the URL parser and arrive
    // here as names, so they need the numeric reading before they can pass as ordinary hosts.
    case urls::host_type::name:
        if (std::optional<std::uint32_t> v4 = numeric_ipv4(host))
            return !ipv4_refused(*v4);
        // "localhost." is the same host to the resolver.
        return host != "localhost." && !host.ends_with(".local.");
    // A host kind without a rule of its own is refused.
    default:
        return false;
    }
}

http::ClientSettings key_client_settings(std::string ca_file)
{
    http::ClientSettings s;
    s.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(SSH_KEY_DOWNLOAD_TIMEOUT);
    s.max_redirects = SSH_KEY_MAX_REQUESTS; // never reached: the rule stops first
    // Both conditions must hold at each hop. With a limit of 5, a chain of 4 addresses may be
    // followed once more and a chain of 5 stops, even if the next address is allowed.
    s.redirect_policy = [](const urls::url_view& next, const std::vector<urls::url>& chain) {
        if (chain.size() < SSH_KEY_MAX_REQUESTS && is_allowed_key_url(next))
            return http::RedirectAction::follow;
        return http::RedirectAction::stop;
    };
    s.ca_file = std::move(ca_file);
    return s;
}

runtime::Task<std::string> download_ssh_key(std::string address, http::ClientSettings settings)
{
    // The parsed result is a view into address, so address must stay unchanged while the view is
    // in use; the request below gets a copy.
    auto parsed = urls::parse_uri(address);
    if (!parsed)
        throw Error(parsed.error().message()).context("Invalid SSH key URL");
    if (!is_allowed_key_url(*parsed))
        throw Error(ErrorKind::invalid_input, "SSH key URL is not allowed");

    std::shared_ptr<http::Client> client;
    try {
        client = http::Client::build(std::move(settings));
    } catch (const Error& e) {
        throw e.context("Create HTTP client for SSH key download");
    }

    // Shared with the handler, which runs on a blocking-pool thread while this task waits.
    auto body = std::make_shared<std::string>();
    auto head_seen = std::make_shared<bool>(false);
    // The handler holds its own copy, and after a redirect its message still names the address
    // that was given.
    const std::string typed = address;
    http::ResponseHandler handler;
    handler.on_head = [head_seen, typed](const http::Response& head) {
        *head_seen = true;
        if (head.status < 200 || head.status > 299)
            throw Refusal{Error(fmt::format("Server returned {} for {}", status_text(head.status), typed))};
        // A declared length over the limit is refused before any of the body is collected. A
        // response without one passes here and is held to the limit by on_body.
        if (std::optional<std::uint64_t> length = head.content_length(); length && *length > SSH_KEY_MAX_BYTES)
            throw Refusal{Error(fmt::format("SSH key response exceeds {} bytes", SSH_KEY_MAX_BYTES))};
    };
    handler.on_body = [body](std::string_view chunk) {
        // Tested before appending, so body never grows past the limit: with 16000 bytes held, a
        // chunk of 384 fits and one of 385 is refused.
        if (body->size() + chunk.size() > SSH_KEY_MAX_BYTES)
            throw Refusal{Error(fmt::format("SSH key response exceeds {} bytes", SSH_KEY_MAX_BYTES))};
        body->append(chunk);
    };
    http::Request request;
    request.url = address;
    std::optional<Error> failure;
    try {
        co_await client->send_async(std::move(request), std::move(handler));
    } catch (const Refusal& r) {
        // A refusal already says what was wrong and is passed on without further context.
        failure = r.error;
    } catch (const Error& e) {
        // The flag is set before the status test in on_head, so it divides client errors into
        // those before any response head and those while the body was being read.
        failure = *head_seen ? e.context("Failed to read SSH key response chunk")
                             : e.context(fmt::format("Request SSH key from {}", address));
    }
    if (failure)
        throw *failure;
    std::size_t bad = 0;
    // The whole body is tested at once, since a character may be split between two chunks.
    if (!tools::text::is_valid_utf8(*body, &bad))
        throw Error(fmt::format("invalid utf-8 sequence from index {}", bad)).context("SSH key response is not valid UTF-8");
    co_return authorized_keys::parse_authorized_key(*body);
}

} // namespace zerun_server::system::setup::config::ssh::key_download
