// The trim's line splitter and line-ending rewrite under arbitrary bytes and chunkings, checked
// against a direct reading of the rules: split into lines, strip LF then one CR, keep the last N,
// find the first non-UTF-8 byte line by line, write each kept line with one LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/files/trim.hpp"

namespace trim = zerun_server::tools::files::trim;

namespace {

// Length of the valid UTF-8 start of s, decoding code point by code point.
std::size_t valid_up_to(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = b0 >= 0xF0 && b0 <= 0xF7 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
        if (b0 > 0xF7 || len == 0 || i + len > s.size())
            return i;
        char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return i;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += len;
    }
    return s.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Small keeps make the splitter drop the chunks it remembers often.
    const std::uint64_t keep = 1 + data[0] % 8;
    // Tiny chunks split every sequence and line ending; large ones reach the 64-byte fast paths.
    const std::size_t chunk = data[1] < 64 ? 1 + data[1] : (data[1] - 63) * 8;
    std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    // The rules, directly.
    std::vector<std::string_view> lines;
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t nl = bytes.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
        starts.push_back(at);
        lines.push_back(bytes.substr(at, end - at));
        at = end;
    }
    std::optional<trim::NonUtf8Position> bad;
    std::string expected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
        }
        if (!bad) {
            std::size_t ok = valid_up_to(line);
            if (ok < line.size())
                bad = trim::NonUtf8Position{i + 1, ok + 1};
        }
        if (i + keep >= lines.size()) {
            expected.append(line);
            expected += '\n';
        }
    }
    const std::uint64_t kept_start = lines.size() > keep ? starts[lines.size() - keep] : 0;

    trim::LineScanner scanner(keep);
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        scanner.feed(bytes.substr(at, chunk));
    scanner.finish();
    auto read_at = [&](std::uint64_t offset, std::size_t length) { return bytes.substr(offset, length); };
    if (scanner.total() != lines.size() || scanner.kept_start(read_at) != kept_start ||
        scanner.first_non_utf8() != bad)
        std::abort();

    if (lines.empty())
        return 0;
    trim::LineEndingWriter writer;
    std::string rewritten;
    std::string_view kept = bytes.substr(kept_start);
    for (std::size_t at = 0; at < kept.size(); at += chunk)
        writer.process(kept.substr(at, chunk), rewritten);
    writer.finish(rewritten);
    if (rewritten != expected || rewritten.size() > kept.size() + 1)
        std::abort();
    return 0;
}
