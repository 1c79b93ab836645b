// The blocklist body parser on arbitrary bytes in arbitrary chunks. Besides not crashing, every
// entry it gives must be a fixed point of the parser: its normalised text parses back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "error.hpp"
#include "system/firewall/blocklist/download.hpp"

using namespace zerun_server;
using namespace zerun_server::system::firewall::blocklist::download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the chunk size, so splits inside lines and characters are explored.
    std::size_t chunk = static_cast<std::size_t>(data[0] % 64) + 1;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    BlocklistBodyParser parser;
    try {
        for (std::size_t i = 0; i < body.size(); i += chunk)
            parser.feed(body.substr(i, chunk));
        for (const auto& entry : parser.finish()) {
            auto again = parse_blocklist_entry(entry.cidr, 1);
            if (!again || again->cidr != entry.cidr || again->family != entry.family)
                std::abort();
        }
    } catch (const Error&) {
    }
    return 0;
}
