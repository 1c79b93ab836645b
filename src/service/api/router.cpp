/*
 * Decides what happens to a request from its method, target and media type, and words the answer
 * for a body that could not be read. Matching first reduces the target to its path, then compares
 * it with the routes in the order they were added. The small text helpers serve the media type
 * check.
 */
#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "service/api/mod.hpp"

namespace zerun_server::service::api {

namespace {

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters: tolower is undefined for negative values, which a plain char
               // above 127 may have.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_ows(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool is_token(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

} // namespace

Router& Router::route(std::string method, std::string path, BodyHandler handler)
{
    // Adding a route may move the stored ones, so pointers from an earlier match() must not be
    // used afterwards.
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
    return *this;
}

Router::Match Router::match(std::string_view method, std::string_view target) const
{
    Match m;
    std::optional<std::string> path = request_target_path(target);
    if (!path)
        return m;
    for (const Route& r : routes_) {
        if (r.path != *path)
            continue;
        if (r.method == method) {
            m.outcome = Outcome::found;
            m.route = &r;
            return m;
        }
        // The search goes on, since a later route may have the right method. With GET and POST
        // routes on one path, PUT yields "GET,POST". A found match may carry methods gathered
        // before it, so allow only has meaning with this outcome.
        m.outcome = Outcome::method_not_allowed;
        if (!m.allow.empty())
            m.allow += ",";
        m.allow += r.method;
    }
    return m;
}

std::optional<std::string> request_target_path(std::string_view target)
{
    if (!target.empty() && target.front() == '/') {
        std::string_view path = target.substr(0, target.find('?'));
        return std::string(path);
    }
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri)
        return std::nullopt;
    std::string_view path = uri->encoded_path();
    return path.empty() ? std::string("/") : std::string(path);
}

bool is_json_content_type(std::string_view value)
{
    // Drops the parameters: "application/json; charset=utf-8" leaves "application/json".
    std::string_view essence = trim_ows(value.substr(0, value.find(';')));
    std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos)
        return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !iequals(type, "application"))
        return false;
    // The length test demands something before the suffix: "problem+json" passes, a bare "+json"
    // does not.
    return iequals(subtype, "json") || (subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json"));
}

ApiAnswer json_rejection(const JsonBodyError& e)
{
    // Too deep nesting and a NUL after the value are of the syntax kind and get 400; a missing or
    // repeated field gets 422.
    if (e.body_kind() == JsonBodyError::Kind::syntax)
        return ApiAnswer{400, "text/plain; charset=utf-8",
                         fmt::format("Failed to parse the request body as JSON: {}", e.message())};
    return ApiAnswer{422, "text/plain; charset=utf-8",
                     fmt::format("Failed to deserialize the JSON body into the target type: {}", e.message())};
}

} // namespace zerun_server::service::api
