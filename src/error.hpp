#pragma once
// The error value every fallible operation reports: an outermost message with an ordered chain
// of causes below it. Each layer adds a context message naming what failed; only the final report
// at exit shows the causes, a "{}" in a message shows the outermost message alone.

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zerun_server {

// What kind of failure an operation met; callers test it (a missing file is not-found, a program
// the command runner stopped at its time limit is timed-out).
enum class ErrorKind {
    other,
    not_found,
    permission_denied,
    already_exists,
    invalid_input,
    invalid_data,
    timed_out,
};

class Error : public std::exception {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::other);
    Error(ErrorKind kind, std::string message) : Error(std::move(message), kind) {}

    // The system's error for an errno value: "Permission denied (os error 13)", with the kind
    // that errno maps to.
    static Error os(int errno_value);

    // This error placed below a new outermost message. The kind stays with the chain, so a caller
    // can still see that the root failure was, say, not-found.
    [[nodiscard]] Error context(std::string message) const&;
    [[nodiscard]] Error context(std::string message) &&;

    const std::string& message() const noexcept { return chain_.front(); }
    // The causes, outermost first (the message itself is not among them).
    std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
    // The message and every cause, outermost first.
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    ErrorKind kind() const noexcept { return kind_; }
    // The errno value the innermost cause came from, 0 when none.
    int os_error() const noexcept { return os_error_; }

    const char* what() const noexcept override { return chain_.front().c_str(); }

private:
    std::vector<std::string> chain_;
    ErrorKind kind_;
    int os_error_ = 0;
};

// The error of any exception: an Error unchanged, any other exception as an Error of its what().
Error to_error(const std::exception_ptr& e);

// Runs f; an Error (or other exception) it throws is rethrown below the given context message.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f)
{
    try {
        return std::forward<F>(f)();
    } catch (const Error& e) {
        throw e.context(std::string(context));
    }
}

// "Description (os error N)": how the system's error for errno reads in messages.
std::string os_error_text(int errno_value);
// "ENAME: description": the symbolic name, a colon, a blank and the description.
std::string errno_name_text(int errno_value);
ErrorKind kind_of_errno(int errno_value);

// The full form of an error: the message, then, when there are causes, an empty line,
// "Caused by:" and one indented line per cause (numbered from 0 when there are two or more).
std::string format_error_full(const Error& e);

// The final report at exit: "Error: " and the full form, ended by a line break.
std::string format_error_report(const Error& e);

} // namespace zerun_server

template <>
struct fmt::formatter<zerun_server::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const zerun_server::Error& e, Ctx& ctx) const
    {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
