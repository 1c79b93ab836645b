/*
 * Stores or clears a named login for the command line. Both coroutines demand root before reading
 * any argument, run the store call through run_blocking, and report success on stdout and in the
 * log only after it returns. Setting a login also obtains the password and wipes its local copy
 * afterwards.
 */
#include "cli/credentials.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "log.hpp"
#include "manager/credentials.hpp"
#include "tools/encryption.hpp"
#include "tools/privilege.hpp"
#include "tools/terminal/prompt.hpp"

namespace zerun_server::cli::credentials {

namespace store = manager::credentials;

runtime::Task<void> run_credentials_set(const ArgMatches& args)
{
    // Being first, this refuses a user without root before any password is asked for.
    tools::privilege::ensure_root();
    std::string username = dispatch::required_arg(args, "username");
    std::string password;
    if (auto given = args.get_one("password"))
        password = *given;
    else
        password = tools::terminal::prompt_password(PASSWORD_PROMPT);
    std::string name = dispatch::required_arg(args, "name");
    // Two key derivations: off the runtime's workers.
    auto store_login = [&] { store::set_credentials(name, username, password); };
    // The failure is kept and thrown again later, so that the wipe below runs whether or not
    // storing worked.
    std::exception_ptr failure;
    try {
        co_await runtime::run_blocking(store_login);
    } catch (...) {
        failure = std::current_exception();
    }
    tools::encryption::wipe(password.data(), password.size());
    if (failure)
        std::rethrow_exception(failure);
    std::string done = fmt::format("Credentials stored for {}.", name);
    fmt::print("{}\n", done);
    std::fflush(stdout);
    ZLOG_INFO(TARGET, "{}", done);
}

runtime::Task<void> run_credentials_clear(const ArgMatches& args)
{
    tools::privilege::ensure_root();
    std::string name = dispatch::required_arg(args, "name");
    // Capturing by reference works because the coroutine is suspended until the call ends, which
    // keeps name alive.
    auto clear = [&] { store::clear_credentials(name); };
    co_await runtime::run_blocking(clear);
    std::string done = fmt::format("Credentials cleared for {}.", name);
    fmt::print("{}\n", done);
    std::fflush(stdout);
    ZLOG_INFO(TARGET, "{}", done);
}

} // namespace zerun_server::cli::credentials
