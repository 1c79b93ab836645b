// Operator input under arbitrary bytes: the --lines value rule, the path checks and the prompt's
// key decoding. Each accepted input must satisfy the rule it was accepted under.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/mod.hpp"
#include "cli/validation.hpp"
#include "tools/files/path.hpp"
#include "tools/terminal/prompt.hpp"
#include "error.hpp"

namespace cli = zerun_server::cli;
namespace v = zerun_server::cli::validation;

namespace {

// Accepts one optional plus sign followed by one or more ASCII digits: "+5" and "007" pass, while
// "", "+" and "++5" fail. The size of the number is not judged here.
bool is_lines_text(std::string_view s)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

template <std::size_t N>
bool below_one_of(std::string_view path, const std::string_view (&dirs)[N])
{
    // The array is taken by reference so that N is deduced from it, and being below one directory
    // is enough.
    for (auto d : dirs)
        if (zerun_server::tools::files::path::is_strictly_below(path, d))
            return true;
    return false;
}

bool has_dot_component(std::string_view path)
{
    for (auto c : zerun_server::tools::files::path::split(path).parts)
        if (c == ".." || c == ".")
            return true;
    return false;
}

void check_lines(std::string_view text)
{
    // The result holds either the number or the refusal text, and each alternative is checked
    // against its own rule.
    auto r = cli::parse_lines_value(text);
    if (auto* n = std::get_if<std::uint64_t>(&r)) {
        if (!is_lines_text(text) || *n > cli::TRIM_MAX_LINES)
            std::abort();
        // Calling front() is fine here, since is_lines_text has already ruled out empty text.
        std::string_view digits = text.front() == '+' ? text.substr(1) : text;
        std::uint64_t expect = 0;
        // The value is worked out a second time, digit by digit: "+120" gives 1, 12, 120. Testing
        // the limit after each digit stops the loop long before a long digit string could overflow
        // 64 bits.
        for (char c : digits) {
            expect = expect * 10 + static_cast<std::uint64_t>(c - '0');
            if (expect > cli::TRIM_MAX_LINES)
                std::abort();
        }
        if (expect != *n)
            std::abort();
    } else if (is_lines_text(text)) {
        // Refused although well formed: only because it is out of range.
        if (std::get<std::string>(r).find(" is not in 0..=100000") == std::string::npos)
            std::abort();
    }
}

template <class F, std::size_t N>
void check_path(const std::string& path, F&& check, const std::string_view (&dirs)[N])
{
    // A refusal is a valid outcome for any path, so only accepted paths reach the test below. An
    // exception of another type is not caught and ends the run.
    try {
        check(path);
    } catch (const zerun_server::Error&) {
        return;
    }
    if (path.empty() || path.front() != '/' || has_dot_component(path) || !below_one_of(path, dirs))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without a first byte there is no case to choose, and size - 1 would wrap around.
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The first byte picks the check and the rest is its input: a first byte of 7 gives 7 % 5 = 2,
    // the manager path.
    switch (data[0] % 5) {
    case 0:
        check_lines(text);
        break;
    case 1:
        check_path(text, [](const std::string& p) { v::validate_download_path(p); }, v::DOWNLOAD_DIRECTORIES);
        break;
    case 2:
        check_path(text, [](const std::string& p) { v::validate_manager_path(p); }, v::MANAGER_DIRECTORIES);
        break;
    case 3:
        // The line count is fixed at 10 and the callback returns an empty list, so only the path
        // varies.
        check_path(
            text, [](const std::string& p) { v::validate_trim_request(p, 10, [] { return std::vector<std::string>{}; }); },
            v::TRIM_DIRECTORIES);
        break;
    case 4: {
        // The prompt's decoder always makes progress once no more input is coming.
        std::string_view rest = text;
        while (!rest.empty()) {
            auto k = zerun_server::tools::terminal::decode_key(rest, false);
            // A step of zero bytes would loop forever, and one longer than the rest would make
            // remove_prefix undefined.
            if (k.used == 0 || k.used > rest.size())
                std::abort();
            rest.remove_prefix(k.used);
        }
        try {
            auto target = v::resolve_download_target_in(text, std::nullopt, std::string("/tmp"));
            // The target must be exactly one name under /tmp: "/tmp/a" passes, "/tmp/" is too
            // short at 5 characters, and "/tmp/a/b" has a slash after position 5.
            if (target.rfind("/tmp/", 0) != 0 || target.size() <= 5 || target.find('/', 5) != std::string::npos)
                std::abort();
        } catch (const zerun_server::Error&) {
        }
        break;
    }
    }
    return 0;
}
