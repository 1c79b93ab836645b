/*
 * Sends blocking HTTPS requests through a libcurl that is loaded at run time, and follows
 * redirects itself, one hop at a time. Client::build loads and checks the library and sets up the
 * share; send then loops, and each turn takes an easy handle from the pool, fills in its options
 * and runs one request. While libcurl runs, the static callbacks of Hop collect the head, decide
 * about a redirect and stream the body to the caller's handler. send reads the flags Hop leaves
 * behind and either starts the next hop, throws, or returns the response. The function table must
 * be filled before any other libcurl call, and the pool and share are used from several threads
 * under their mutexes.
 */
#include "tools/http.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <type_traits>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include "error.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::http {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes of a redirect that is followed are read and dropped, so the connection can be
// reused; a redirect with a larger body is cut off instead.
constexpr std::size_t REDIRECT_BODY_DISCARD_LIMIT = 1 << 20;
// The read size libcurl hands to the body sink (curl's own command uses the same).
constexpr long BUFFER_SIZE = 102400;
// Caps the handles kept between requests, not the requests running at once: with 20 in flight 20
// handles exist, and the last four to come back to an empty pool are closed.
constexpr std::size_t MAX_IDLE_HANDLES = 16;

// libcurl is loaded when the first client is built, not at program start: most runs of the
// program (and the idle service) never make a request, and libcurl's TLS, Kerberos and LDAP
// dependencies would otherwise take a few MiB of every process's memory.
// The libcurl functions this client uses.
#define ZERUN_CURL_FUNCTIONS(X)         \
    X(global_init)                      \
    X(easy_strerror)                    \
    X(slist_free_all)                   \
    X(slist_append)                     \
    X(easy_cleanup)                     \
    X(share_cleanup)                    \
    X(easy_init)                        \
    X(easy_reset)                       \
    X(version_info)                     \
    X(share_init)                       \
    X(share_setopt)                     \
    X(easy_setopt)                      \
    X(easy_perform)

// One function pointer per name in the list above, with its type taken from the declaration in
// curl.h. A new libcurl function is added to the list alone; the slot and its lookup follow from
// it.
struct CurlApi {
#define ZERUN_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
    ZERUN_CURL_FUNCTIONS(ZERUN_CURL_SLOT)
#undef ZERUN_CURL_SLOT
};

// All slots are null until load_curl has run. They are written inside the call_once of
// global_init, so code that came through Client::build sees them filled.
CurlApi curl_api;

// Read access for the rest of the code. Calling through a slot before global_init has succeeded
// would call a null pointer.
const CurlApi& curl() { return curl_api; }

void load_curl()
{
    // RTLD_NOW resolves the library's symbols here, so an unusable library fails at this call and
    // not in the middle of a request. RTLD_LOCAL keeps its symbols out of the lookup of other
    // libraries. The handle is not closed, because the slots point into the library from now on.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror clears its message when read, so it is called once and the result kept; it may
        // also be null.
        const char* why = ::dlerror();
        throw Error(fmt::format("Failed to load libcurl: {}", why ? why : "unknown error"));
    }
    // Fills one slot or throws with the missing name. The slot arrives as a reference, so the
    // reference is stripped from its type to get the function pointer type for the cast.
    auto symbol = [lib](auto& slot, const char* name) {
        void* p = ::dlsym(lib, name);
        if (!p)
            throw Error(fmt::format("Failed to load libcurl: no symbol {}", name));
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    };
#define ZERUN_CURL_LOAD(name) symbol(curl_api.name, "curl_" #name);
    ZERUN_CURL_FUNCTIONS(ZERUN_CURL_LOAD)
#undef ZERUN_CURL_LOAD
}

std::once_flag global_init_once;

// Loads libcurl and initialises it once per process. If either step throws, call_once leaves the
// flag unset, so a later Client::build tries again; threads that arrive meanwhile wait for the
// outcome.
void global_init()
{
    std::call_once(global_init_once, [] {
        load_curl();
        CURLcode rc = curl().global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw Error(fmt::format("curl_global_init failed: {}", curl().easy_strerror(rc)));
    });
}

// Folds A to Z alone, whatever the locale, as header names need; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Cleans a header value cut out of a raw line, which is why the line ending is stripped at the
// back as well: " /a b\r\n" becomes "/a b". A value of blanks alone becomes empty.
std::string trim_ows(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// The address in the form requests and responses carry: scheme and host in lower case,
// percent-encoding normalised, the scheme's default port left out, an empty path written as "/".
urls::url normalized(urls::url_view v)
{
    urls::url u(v);
    u.normalize_scheme();
    // IP literals are left alone here. Lower-casing a name also changes the hex digits of its
    // percent-escapes, so normalize_authority has to come after it to restore their normal form.
    if (u.host_type() == urls::host_type::name)
        u.set_encoded_host(urls::pct_string_view(text::ascii_lower(u.encoded_host())));
    u.normalize_authority();
    if (u.has_port() && (u.port().empty() || (u.scheme_id() == urls::scheme::https && u.port_number() == 443) ||
                         (u.scheme_id() == urls::scheme::http && u.port_number() == 80)))
        u.remove_port();
    if (u.has_authority() && u.encoded_path().empty())
        u.set_path("/");
    return u;
}

// The host as compared between two addresses: domain names in lower case, IP addresses in their
// canonical text, IPv6 in brackets.
std::string host_key(const urls::url_view& u)
{
    switch (u.host_type()) {
    case urls::host_type::ipv6:
        return "[" + u.host_ipv6_address().to_string() + "]";
    case urls::host_type::ipv4:
        return u.host_ipv4_address().to_string();
    // Uses the decoded name, so a letter written as a percent-escape compares equal to the plain
    // letter.
    case urls::host_type::name:
        return text::ascii_lower(u.host_name());
    default:
        return text::ascii_lower(u.encoded_host());
    }
}

// Compares effective ports, so a written 443 equals an omitted one on https. send uses this to
// decide whether credentials may go along; the redirect rule of the shared client has its own,
// stricter check.
bool same_origin(const urls::url_view& a, const urls::url_view& b)
{
    return a.scheme_id() == b.scheme_id() && host_key(a) == host_key(b) && effective_port(a) == effective_port(b);
}

// Other 3xx codes, such as 300 and 304, are not treated as redirects even with a Location field;
// they reach the caller as ordinary responses.
bool is_followable_status(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header fields that carry credentials; they travel only to the origin they were meant for.
bool is_credential_header(std::string_view name)
{
    return iequals(name, "authorization") || iequals(name, "cookie") || iequals(name, "proxy-authorization");
}

// Owns a header list for one hop. libcurl keeps the pointer it is given and does not copy the
// list, so this object must outlive easy_perform.
struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl().slist_free_all(list); }
    void append(const std::string& line)
    {
        // The result goes into a separate variable first: on failure libcurl returns null and
        // leaves the old list intact, and overwriting the member would lose it before the
        // destructor could free it.
        curl_slist* next = curl().slist_append(list, line.c_str());
        if (!next)
            throw std::bad_alloc();
        list = next;
    }
};

} // namespace

std::optional<std::string> Response::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (iequals(k, name))
            return v;
    return std::nullopt;
}

// The whole value has to be one decimal number that fits 64 bits. "120" gives 120, while "-1",
// "12, 12", "12abc" and an overflowing number give nullopt, the same as a missing field.
std::optional<std::uint64_t> Response::content_length() const
{
    auto v = header("content-length");
    if (!v || v->empty())
        return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || ptr != v->data() + v->size())
        return std::nullopt;
    return n;
}

std::uint16_t effective_port(const urls::url_view& u)
{
    if (u.has_port() && !u.port().empty())
        return u.port_number();
    switch (u.scheme_id()) {
    case urls::scheme::https:
        return 443;
    case urls::scheme::http:
        return 80;
    default:
        return 0;
    }
}

// Compares with the last address of the chain, the one that just answered. When each hop passes
// this rule, the whole chain stays on the origin of the first request.
bool same_origin_https_redirect(const urls::url_view& next, const std::vector<urls::url>& chain)
{
    if (next.scheme_id() != urls::scheme::https)
        return false;
    if (!next.encoded_user().empty() || next.has_password())
        return false;
    if (chain.empty() || chain.back().scheme_id() != urls::scheme::https)
        return false;
    const urls::url& from = chain.back();
    return host_key(next) == host_key(from) && effective_port(next) == effective_port(from);
}

// The chain holds the first request too, so its size is one more than the redirects already
// followed. With a limit of 4, sizes 1 to 4 may go on; at size 5 four redirects have been followed
// and the fifth comes back to the caller as a response.
RedirectAction redirect_policy(const urls::url_view& next, const std::vector<urls::url>& chain)
{
    if (chain.size() > SHARED_MAX_CHAIN)
        return RedirectAction::stop;
    return same_origin_https_redirect(next, chain) ? RedirectAction::follow : RedirectAction::stop;
}

// The state behind a Client: fixed settings, the libcurl share and the handle pool. libcurl holds
// this object's address as callback data, so it must not move; Client moves the owning pointer
// alone.
struct Client::Private {
    ClientSettings settings;
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by the curl_lock_data value, so a thread using
    // the DNS cache does not block one using TLS sessions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Easy handles between requests, each with the open connections it keeps. libcurl does not
    // support one connection cache used from several threads at once, so connections are
    // pooled with their handles; name lookups and TLS sessions are shared through `share`.
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    // Handles go first: easy_reset does not detach a handle from its share, and share_cleanup
    // refuses while a handle is still attached. The mutexes are still alive here, since members
    // are destroyed after this body. A null share is what a failed share_init leaves.
    ~Private()
    {
        for (CURL* h : idle)
            curl().easy_cleanup(h);
        if (share)
            curl().share_cleanup(share);
    }

    // The access kind is ignored, so readers lock exclusively as well; the unlock callback is not
    // told which kind was taken.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<Private*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<Private*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }

    // An idle handle (fresh = false) or a new one.
    CURL* take_handle(bool& fresh)
    {
        {
            std::lock_guard l(idle_mutex);
            if (!idle.empty()) {
                // Takes the handle returned last, whose connections are the most likely to be
                // still open.
                CURL* h = idle.back();
                idle.pop_back();
                fresh = false;
                return h;
            }
        }
        fresh = true;
        // Runs outside the mutex. The result can be null, which the caller has to check.
        return curl().easy_init();
    }
    // The reset must come before the handle enters the pool, because another thread may take it as
    // soon as the mutex is free. A surplus handle is closed after the lock is released, so closing
    // its connections does not hold up other requests.
    void give_back(CURL* h)
    {
        // Back to defaults (credentials and headers of this request included); the handle's
        // live connections stay.
        curl().easy_reset(h);
        {
            std::lock_guard l(idle_mutex);
            if (idle.size() < MAX_IDLE_HANDLES) {
                idle.push_back(h);
                return;
            }
        }
        curl().easy_cleanup(h);
    }

};

Client::Client(std::unique_ptr<Private> p) : p_(std::move(p)) {}
Client::~Client() = default;

const ClientSettings& Client::settings() const { return p_->settings; }

std::shared_ptr<Client> Client::build(ClientSettings settings)
{
    try {
        global_init();
        // Asks the library that was actually loaded, which can differ from the headers used to
        // compile. The protocol list ends with a null pointer.
        const curl_version_info_data* info = curl().version_info(CURLVERSION_NOW);
        bool https = false;
        for (const char* const* proto = info->protocols; proto && *proto; ++proto)
            https = https || std::string_view(*proto) == "https";
        if (!(info->features & CURL_VERSION_SSL) || !https)
            throw Error("libcurl was built without HTTPS support");
        // Checks the file up front, so a wrong path fails the build and not the first request.
        // errno is read straight after access, before another call can change it.
        if (!settings.ca_file.empty() && ::access(settings.ca_file.c_str(), R_OK) != 0)
            throw Error::os(errno).context(fmt::format("Cannot read the CA file {}", settings.ca_file));

        // From here on a throw destroys the Private, which also releases the share if it was made.
        auto p = std::make_unique<Private>();
        p->settings = std::move(settings);
        p->share = curl().share_init();
        if (!p->share)
            throw Error("curl_share_init failed");
        Private* raw = p.get();
        // The lock callbacks and their data pointer are set before any data is shared. Connections
        // are left out on purpose of the pool; DNS results and TLS sessions are the two kinds
        // shared.
        if (curl().share_setopt(p->share, CURLSHOPT_LOCKFUNC, &Private::lock) != CURLSHE_OK ||
            curl().share_setopt(p->share, CURLSHOPT_UNLOCKFUNC, &Private::unlock) != CURLSHE_OK ||
            curl().share_setopt(p->share, CURLSHOPT_USERDATA, raw) != CURLSHE_OK ||
            curl().share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
            curl().share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
            throw Error("Failed to set up the shared connection pool");
        return std::make_shared<Client>(std::move(p));
    } catch (const Error& e) {
        throw e.context("Failed to build HTTP client");
    } catch (const std::exception& e) {
        throw Error(e.what()).context("Failed to build HTTP client");
    }
}

namespace {

// The state of one hop (one request on the wire) while libcurl runs it.
struct Hop {
    const urls::url* url = nullptr;
    const std::vector<urls::url>* chain = nullptr;
    const ClientSettings* settings = nullptr;
    const ResponseHandler* handler = nullptr;
    unsigned followed = 0;

    Response response;
    // Set once a status line has been read, and cleared again after an interim response so that
    // the next line is read as a status line.
    bool status_seen = false;
    // Set when the decision about the final head has been made; it keeps end_of_head from running
    // twice and marks later header lines as trailers.
    bool head_done = false;
    bool follow = false;
    urls::url next;
    std::size_t discarded = 0;
    // Tells send that a write error was caused by dropping an oversized redirect body, so the
    // redirect still counts.
    bool cut_redirect_body = false;
    bool too_many = false;
    // Exceptions must not unwind through libcurl's C frames. The callbacks park them here and send
    // rethrows them once easy_perform has returned.
    std::exception_ptr failure;

    // Called once the head of a final (non-1xx) response is complete: decide whether it is a
    // redirect to follow, else hand the head to the caller.
    void end_of_head()
    {
        head_done = true;
        response.url = std::string(url->buffer());
        if (is_followable_status(response.status)) {
            if (auto location = response.header("location")) {
                auto ref = urls::parse_uri_reference(*location);
                urls::url target;
                // A Location that does not resolve to an absolute address is no redirect to
                // follow; the response goes to the caller as it is.
                if (ref && urls::resolve(*url, *ref, target)) {
                    target = normalized(target);
                    RedirectAction action = settings->redirect_policy
                                                ? settings->redirect_policy(target, *chain)
                                                : (target.scheme_id() == urls::scheme::https ? RedirectAction::follow
                                                                                            : RedirectAction::stop);
                    if (action == RedirectAction::follow) {
                        // The rule is asked first, so a refused redirect is never an error. With
                        // max_redirects 10, counts 0 to 9 pass and the eleventh redirect sets
                        // too_many; with 0 the first one does.
                        if (followed >= settings->max_redirects) {
                            too_many = true;
                            return;
                        }
                        follow = true;
                        next = std::move(target);
                        return;
                    }
                }
            }
        }
        if (handler->on_head)
            handler->on_head(response);
    }

    // Called by libcurl once per header line. Returning a number other than len makes libcurl
    // abort the transfer, which is how both a parked exception and an exceeded redirect limit stop
    // it.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self_ptr)
    {
        auto* self = static_cast<Hop*>(self_ptr);
        std::size_t len = size * n;
        try {
            self->header_line(std::string_view(data, len));
        } catch (...) {
            self->failure = std::current_exception();
            return 0;
        }
        return self->too_many ? 0 : len;
    }

    void header_line(std::string_view line)
    {
        if (head_done)
            return; // trailers of a chunked body
        if (!status_seen) {
            // "HTTP/1.1 302 Found" or "HTTP/2 200"
            auto sp = line.find(' ');
            long status = 0;
            // Reads exactly the three characters after the first space: in "HTTP/1.1 302 Found"
            // the space is at 8 and characters 9 to 11 give 302. A line too short or without
            // digits leaves the status 0, which is not followed.
            if (sp != std::string_view::npos && line.size() >= sp + 4)
                std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
            response.status = status;
            status_seen = true;
            return;
        }
        if (line == "\r\n" || line == "\n") {
            // After a 103 and its blank line, for example, the collected fields are dropped and
            // the next line, perhaps "HTTP/1.1 200 OK", starts afresh. Otherwise the hints would
            // mix with the real headers.
            if (response.status >= 100 && response.status < 200) {
                // An interim response; the real one follows.
                response.headers.clear();
                status_seen = false;
                return;
            }
            end_of_head();
            return;
        }
        // Splits at the first colon, so a value such as an address keeps its own colons. Lines
        // without a colon are skipped.
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        response.headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
    }

    // Drops the body of a followed redirect or passes the chunk to the handler. The view points
    // into libcurl's buffer and is valid during the handler call only.
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self_ptr)
    {
        auto* self = static_cast<Hop*>(self_ptr);
        std::size_t len = size * n;
        if (self->follow) {
            self->discarded += len;
            // A total of exactly 1048576 bytes is still read to the end; one byte more cuts the
            // transfer.
            if (self->discarded > REDIRECT_BODY_DISCARD_LIMIT) {
                self->cut_redirect_body = true;
                return CURL_WRITEFUNC_ERROR;
            }
            return len;
        }
        try {
            // Body data can arrive without a blank line having closed the head. The decision is
            // made here then, which is why too_many and follow are checked again afterwards.
            if (!self->head_done)
                self->end_of_head();
            if (self->too_many)
                return CURL_WRITEFUNC_ERROR;
            if (self->follow)
                return len;
            if (self->handler->on_body && len > 0)
                self->handler->on_body(std::string_view(data, len));
        } catch (...) {
            self->failure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return len;
    }
};

// easy_setopt is variadic and converts nothing, so T must be exactly the type libcurl reads for
// the option. Numeric options need a long, hence 0L, 1L and the casts at the calls.
template <class T>
void setopt(CURL* h, CURLoption opt, T value)
{
    CURLcode rc = curl().easy_setopt(h, opt, value);
    if (rc != CURLE_OK)
        throw Error(fmt::format("Failed to set up the request (option {}): {}", static_cast<int>(opt),
                                curl().easy_strerror(rc)));
}

} // namespace

Response Client::send(const Request& request, const ResponseHandler& handler) const
{
    const ClientSettings& s = p_->settings;
    // Fixed once before the first hop, so all redirects draw on the same time. With 10000 ms in
    // total and 4000 ms spent on the first hop, the second gets at most 6000.
    std::optional<Clock::time_point> deadline;
    if (s.total_timeout)
        deadline = Clock::now() + *s.total_timeout;

    auto parsed = urls::parse_uri(request.url);
    if (!parsed)
        throw Error(parsed.error().message()).context(fmt::format("Invalid request URL {}", request.url));

    std::vector<urls::url> chain;
    urls::url current = normalized(*parsed);
    std::string method = request.method.empty() ? "GET" : request.method;
    // Once cleared it stays cleared for this request, even if a later redirect leads back to the
    // first origin.
    bool send_credentials = true;
    unsigned followed = 0;

    for (;;) {
        // Added before the hop runs, since the redirect rule expects the answering address last.
        // The previous Hop, which pointed into the vector, is gone by now, so a reallocation does
        // no harm.
        chain.push_back(current);
        Hop hop;
        hop.url = &chain.back();
        hop.chain = &chain;
        hop.settings = &s;
        hop.handler = &handler;
        hop.followed = followed;

        const std::string url_text(current.buffer());
        auto request_failed = [&](std::string detail) {
            return Error(std::move(detail)).context(fmt::format("Request to {} failed", url_text));
        };

        long timeout_ms = 0;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // libcurl takes a timeout of 0 as no limit, so a spent deadline has to fail here and
            // must not be passed on. Less than a millisecond left also rounds down to 0.
            if (left <= 0)
                throw request_failed(fmt::format("Operation timed out after {} milliseconds", s.total_timeout->count()));
            timeout_ms = static_cast<long>(left);
        }

        bool fresh = false;
        CURL* h = p_->take_handle(fresh);
        if (!h)
            throw request_failed("curl_easy_init failed");
        // Returns the handle on each way out of this turn: next hop, return or exception. It is
        // declared after hop, so hop is still alive when the handle is reset.
        struct Release {
            Private* p;
            CURL* h;
            ~Release() { p->give_back(h); }
        } release{p_.get(), h};

        SList headers;
        for (const auto& [name, value] : request.headers) {
            // Drops the caller's own credential headers after a redirect to another origin;
            // basic_auth is held back by the same flag below.
            if (!send_credentials && is_credential_header(name))
                continue;
            // "Name;" is how libcurl is told to send a header with an empty value.
            headers.append(value.empty() ? name + ";" : name + ": " + value);
        }
        // Zero-filled, so a non-zero first character later means that libcurl wrote a message.
        std::array<char, CURL_ERROR_SIZE> errbuf{};

        setopt(h, CURLOPT_URL, url_text.c_str());
        // An http address, whether from the caller or from a rule that follows one, makes
        // easy_perform fail and nothing is sent.
        setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // libcurl must leave redirects alone, because the rule, the limit and the handling of
        // credentials live in Hop and in this loop.
        setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which would not work with requests on
        // several threads.
        setopt(h, CURLOPT_NOSIGNAL, 1L);
        setopt(h, CURLOPT_SHARE, p_->share);
        setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
        // libcurl refuses a new read size once a handle has its buffer; a reused handle reads
        // with the default size.
        if (fresh)
            setopt(h, CURLOPT_BUFFERSIZE, BUFFER_SIZE);
        // Behind a proxy, the answer to CONNECT would otherwise reach on_header, and its blank
        // line would be taken for the end of the real head.
        setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (s.connect_timeout)
            setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
        if (deadline)
            setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
        if (!s.user_agent.empty())
            setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
        // libcurl trusts the CA file and the CA directory together, so the directory is cleared to
        // leave the given bundle as the one source.
        if (!s.ca_file.empty()) {
            setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
            setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        // HEAD needs NOBODY: as a custom method it would change the word sent but leave libcurl
        // waiting for a body. Other methods change the request word alone, and no body is sent.
        if (method == "GET")
            setopt(h, CURLOPT_HTTPGET, 1L);
        else if (method == "HEAD")
            setopt(h, CURLOPT_NOBODY, 1L);
        else
            setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (request.basic_auth && send_credentials) {
            // User name and password go to libcurl apart: a colon in the user name stays its own.
            setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            setopt(h, CURLOPT_USERNAME, request.basic_auth->user.c_str());
            setopt(h, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
        }
        if (headers.list)
            setopt(h, CURLOPT_HTTPHEADER, headers.list);
        setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_header);
        setopt(h, CURLOPT_HEADERDATA, &hop);
        setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_body);
        setopt(h, CURLOPT_WRITEDATA, &hop);

        // Blocks until the hop is over; the Hop callbacks and the caller's handler run on this
        // thread.
        CURLcode rc = curl().easy_perform(h);
        // Checked before rc, which is a plain write error in this case and would hide the
        // handler's own exception.
        if (hop.failure)
            std::rethrow_exception(hop.failure);
        // Has to come before the two checks below, as end_of_head can set too_many or follow. An
        // exception from on_head passes straight through here, with no libcurl frame in between.
        if (rc == CURLE_OK && !hop.head_done) {
            // No blank line ended the head (a response without any): decide on what there is.
            hop.end_of_head();
        }
        if (hop.too_many)
            throw request_failed(fmt::format("too many redirects (more than {})", s.max_redirects));
        // A write error is accepted when it comes from cutting the redirect body. Any other
        // failure while reading that body fails the request, even though the next address is
        // known.
        if (hop.follow && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && hop.cut_redirect_body))) {
            ++followed;
            // A 303 turns all methods but HEAD into GET; 301 and 302 do so for POST alone, so a
            // PUT stays a PUT. 307 and 308 keep the method.
            long status = hop.response.status;
            if (status == 303 && method != "HEAD")
                method = "GET";
            else if ((status == 301 || status == 302) && method == "POST")
                method = "GET";
            // Credentials stay with the origin they were given for.
            if (!same_origin(hop.next, chain.front()))
                send_credentials = false;
            current = std::move(hop.next);
            continue;
        }
        // Prefers libcurl's detailed message and falls back to the general text for the code.
        if (rc != CURLE_OK)
            throw request_failed(errbuf[0] ? std::string(errbuf.data()) : std::string(curl().easy_strerror(rc)));
        // A member of a local object is not moved implicitly, so the move is spelled out to avoid
        // copying the headers.
        return std::move(hop.response);
    }
}

// Needs a Client owned by a shared_ptr, as build gives: self keeps it alive while the coroutine is
// suspended, even if the caller drops its own reference. Exceptions from send come out of the
// co_await.
runtime::Task<Response> Client::send_async(Request request, ResponseHandler handler) const
{
    // The request and handler live in this frame until the blocking call is done. The lambda
    // holds references only: a by-value capture of a temporary inside co_await is destroyed twice
    // by GCC 12.
    auto self = shared_from_this();
    co_return co_await runtime::run_blocking([&] { return self->send(request, handler); });
}

// redirect_policy stops at a chain of five addresses, before max_redirects of 4 can be exceeded,
// so a fifth redirect is returned as a response and not reported as too many.
ClientSettings shared_client_settings()
{
    ClientSettings s;
    s.connect_timeout = SHARED_CONNECT_TIMEOUT;
    s.total_timeout = SHARED_TOTAL_TIMEOUT;
    s.max_redirects = SHARED_MAX_CHAIN;
    s.redirect_policy = &redirect_policy;
    return s;
}

// The mutex is held during the build, so callers arriving together wait and share one client. The
// pointer is assigned after build succeeds, and a throw leaves it empty for the next call.
std::shared_ptr<Client> shared_http_client()
{
    static std::mutex mutex;
    static std::shared_ptr<Client> client;
    std::lock_guard lock(mutex);
    if (!client)
        client = Client::build(shared_client_settings());
    return client;
}

// The views point at string literals and stay valid for the life of the program. Codes not listed,
// such as 306 or 599, give an empty view.
std::string_view reason_phrase(unsigned status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

} // namespace zerun_server::tools::http
