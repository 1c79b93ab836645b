/*
 * Builds the errors the program throws and turns them into text. An error carries a chain of
 * messages, outermost first; context() puts a new message in front while the kind and errno stay
 * those of the root failure. Errors start from a message, an errno value or a caught exception,
 * and format_error_full lays the whole chain out for the final report.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

namespace zerun_server {

Error::Error(std::string message, ErrorKind kind) : chain_{std::move(message)}, kind_(kind) {}

Error Error::os(int errno_value)
{
    Error e(os_error_text(errno_value), kind_of_errno(errno_value));
    e.os_error_ = errno_value;
    return e;
}

Error Error::context(std::string message) const&
{
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) &&
{
    // The front is the outermost message, so "b" given the context "a" becomes {"a", "b"}.
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

Error to_error(const std::exception_ptr& e)
{
    // Error derives from std::exception, so its handler must come first or the causes and the kind
    // would be lost. e must not be null.
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return err;
    } catch (const std::exception& other) {
        return Error(other.what());
    } catch (...) {
        return Error("unknown error");
    }
}

std::string os_error_text(int errno_value)
{
    // glibc gives null for a number it does not know.
    const char* desc = strerrordesc_np(errno_value);
    return fmt::format("{} (os error {})", desc ? desc : "Unknown error", errno_value);
}

std::string errno_name_text(int errno_value)
{
    const char* name = strerrorname_np(errno_value);
    const char* desc = strerrordesc_np(errno_value);
    return fmt::format("{}: {}", name ? name : "UNKNOWN", desc ? desc : "Unknown error");
}

ErrorKind kind_of_errno(int errno_value)
{
    switch (errno_value) {
    case ENOENT:
        return ErrorKind::not_found;
    case EACCES:
    case EPERM:
        return ErrorKind::permission_denied;
    case EEXIST:
        return ErrorKind::already_exists;
    case EINVAL:
    case ENOTDIR:
        return ErrorKind::invalid_input;
    default:
        return ErrorKind::other;
    }
}

namespace {

// Writes text, continuing each further line of it behind the given indent.
void append_indented(std::string& out, std::string_view text, std::string_view indent)
{
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t nl = text.find('\n', start);
        // With no further line break nl is npos, and substr then takes the rest.
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (!first) {
            out += '\n';
            out += indent;
        }
        out += line;
        first = false;
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
}

} // namespace

std::string format_error_full(const Error& e)
{
    std::string out = e.message();
    const auto& chain = e.chain();
    if (chain.size() == 2) {
        out += "\n\nCaused by:\n    ";
        append_indented(out, chain[1], "    ");
    } else if (chain.size() > 2) {
        out += "\n\nCaused by:";
        for (size_t i = 1; i < chain.size(); ++i) {
            // Width 5 plus ": " makes seven columns, as wide as the indent for further lines.
            out += fmt::format("\n{:>5}: ", i - 1);
            append_indented(out, chain[i], "       ");
        }
    }
    return out;
}

std::string format_error_report(const Error& e) { return "Error: " + format_error_full(e) + "\n"; }

} // namespace zerun_server
