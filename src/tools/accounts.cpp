#include "tools/accounts.hpp"

#include <cerrno>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "error.hpp"

namespace zerun_server::tools::accounts {

namespace {

constexpr std::size_t FIRST_BUFFER = 4096;
// Far beyond any real entry; a database that keeps asking for more is an error, not a loop.
constexpr std::size_t MAX_BUFFER = std::size_t{1} << 24;

// Runs a reentrant look-up, doubling the buffer while it reports ERANGE. True when found.
template <class Entry, class Call>
bool look_up(Entry& entry, std::vector<char>& buffer, Call call)
{
    buffer.resize(FIRST_BUFFER);
    while (true) {
        Entry* result = nullptr;
        int rc = call(&entry, buffer.data(), buffer.size(), &result);
        if (rc == EINTR)
            continue;
        if (rc == ERANGE && buffer.size() < MAX_BUFFER) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Some NSS modules say "not found" with ENOENT instead of 0.
        if (rc == ENOENT && result == nullptr)
            return false;
        if (rc != 0)
            throw Error::os(rc);
        return result != nullptr;
    }
}

} // namespace

std::optional<Account> find_user(std::string_view name)
{
    std::string key(name);
    if (key.find('\0') != std::string::npos)
        return std::nullopt;
    struct passwd pw {};
    std::vector<char> buffer;
    bool found = look_up(pw, buffer, [&](struct passwd* p, char* b, std::size_t n, struct passwd** r) {
        return ::getpwnam_r(key.c_str(), p, b, n, r);
    });
    if (!found)
        return std::nullopt;
    return Account{pw.pw_name, static_cast<std::uint32_t>(pw.pw_uid), static_cast<std::uint32_t>(pw.pw_gid),
                   pw.pw_dir ? pw.pw_dir : ""};
}

std::optional<Group> find_group(std::string_view name)
{
    std::string key(name);
    if (key.find('\0') != std::string::npos)
        return std::nullopt;
    struct group gr {};
    std::vector<char> buffer;
    bool found = look_up(gr, buffer, [&](struct group* g, char* b, std::size_t n, struct group** r) {
        return ::getgrnam_r(key.c_str(), g, b, n, r);
    });
    if (!found)
        return std::nullopt;
    Group out{gr.gr_name, static_cast<std::uint32_t>(gr.gr_gid), {}};
    for (char** m = gr.gr_mem; m && *m; ++m)
        out.members.emplace_back(*m);
    return out;
}

} // namespace zerun_server::tools::accounts
