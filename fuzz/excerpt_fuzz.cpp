// Output excerpts and the lossy decoder under arbitrary bytes: valid UTF-8 out, bounded length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/command/runner.hpp"
#include "tools/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    using namespace zerun_server::tools;
    std::string decoded = text::from_utf8_lossy(bytes);
    if (!text::is_valid_utf8(decoded))
        std::abort();
    // The excerpt is made from the raw bytes, not from the decoded text above. No excerpt at all
    // is accepted, but an empty one is not.
    if (auto excerpt = command::output_excerpt(bytes)) {
        if (!text::is_valid_utf8(*excerpt) || excerpt->empty())
            std::abort();
        // The length is counted in code points, so multi-byte characters count once.
        if (text::code_points(*excerpt).size() > command::EXCERPT_MAX_CHARS + 3)
            std::abort();
    }
    // Two pushes make the buffer join and drop data across calls: 100 bytes arrive as 50 and 50,
    // and if 64 are kept they must equal the input from offset 36.
    command::CapturedOutput ring(64);
    ring.push(bytes.substr(0, size / 2));
    ring.push(bytes.substr(size / 2));
    std::string kept = ring.bytes();
    if (kept.size() > 64 || bytes.substr(bytes.size() - kept.size()) != kept)
        std::abort();
    return 0;
}
