/*
 * Parses addresses with Boost.URL and compares schemes in lower case, so "HTTPS" counts as https.
 * An address about to be requested goes through the throwing check, while the address an answer
 * came from gets a yes-or-no test in which unparsable text counts as not https.
 */
#include "manager/downloader/url.hpp"

#include <boost/url/parse.hpp>

#include "error.hpp"
#include "tools/text.hpp"

namespace zerun_server::manager::downloader {

std::string manager_host()
{
    auto parsed = boost::urls::parse_absolute_uri(MANAGER_BASE_URL);
    // A base address that does not parse gives an empty name instead of an error.
    if (!parsed)
        return {};
    return tools::text::ascii_lower(parsed->encoded_host());
}

boost::urls::url validate_https_url(std::string_view text)
{
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        throw Error(parsed.error().message()).context("URL is not valid");
    // An owning copy, since the parsed view cannot be edited below.
    boost::urls::url url(*parsed);
    if (tools::text::ascii_lower(url.scheme()) != "https")
        throw Error("URL must use https");
    // Any user information, even an empty "@" prefix, would be sent to the server: refuse it.
    if (url.has_userinfo())
        throw Error("URL must not include credentials");
    url.set_scheme_id(boost::urls::scheme::https);
    std::string host = tools::text::ascii_lower(url.encoded_host());
    url.set_encoded_host(host);
    return url;
}

bool uses_https(std::string_view text)
{
    auto parsed = boost::urls::parse_uri(text);
    return parsed && tools::text::ascii_lower(parsed->scheme()) == "https";
}

} // namespace zerun_server::manager::downloader
