// The managed-file header readers over arbitrary remote content: whatever the bytes, the scans
// end with a value or an Error, a power token holds no "]" or blank and its mode never exceeds
// 07777 and reads back the same, and the version order is reflexive and antisymmetric.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error.hpp"
#include "manager/metadata.hpp"

namespace md = zerun_server::manager::metadata;

namespace {

template <class F>
auto attempt(F f) -> std::optional<decltype(f())>
{
    try {
        return f();
    } catch (const zerun_server::Error&) {
        return std::nullopt;
    }
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view content(reinterpret_cast<const char*>(data), size);

    if (auto power = attempt([&] { return md::find_remote_power(content); })) {
        check(!power->empty());
        check(power->find(']') == std::string::npos && power->find(' ') == std::string::npos &&
              power->find('\n') == std::string::npos);
        if (auto bits = attempt([&] { return md::parse_permission_bits(*power); })) {
            check(*bits <= 07777);
            std::string text = md::parse_permission(*power);
            check(text == fmt::format("{:o}", *bits));
            check(md::parse_permission_bits(text) == *bits);
        }
    }

    auto version = attempt([&] { return md::find_remote_version(content); });
    if (version) {
        check(!version->empty());
        if (attempt([&] { return md::parse_version(*version); }))
            check(md::compare_versions(*version, *version) == std::strong_ordering::equal);
    }
    // Two versions from the input's halves: the order one way is the reverse of the other.
    std::string_view a = content.substr(0, size / 2), b = content.substr(size / 2);
    auto ab = attempt([&] { return md::compare_versions(a, b); });
    auto ba = attempt([&] { return md::compare_versions(b, a); });
    check(ab.has_value() == ba.has_value());
    if (ab)
        check((*ab == std::strong_ordering::less) == (*ba == std::strong_ordering::greater) &&
              (*ab == std::strong_ordering::equal) == (*ba == std::strong_ordering::equal));
    return 0;
}
