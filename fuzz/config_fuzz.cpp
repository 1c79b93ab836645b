// The configuration reader and the writer's rewrite: any text parses or fails with an Error; a
// text the writer accepts comes out with the flag set, and rewriting its output changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/store.hpp"
#include "error.hpp"
#include "tools/text.hpp"

using namespace zerun_server::config::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The file is read as UTF-8 text; anything else never reaches the parser.
    if (!zerun_server::tools::text::is_valid_utf8(text))
        return 0;
    try {
        parse_config(text);
    } catch (const zerun_server::Error&) {
    }
    std::string once;
    try {
        once = config_text_with_flag(text, true);
    } catch (const zerun_server::Error&) {
        return 0;
    }
    std::string twice = config_text_with_flag(once, true);
    if (twice != once)
        __builtin_trap();
    // The flag reads back as set whenever the rest of the file is a valid configuration.
    try {
        if (parse_config(once).geoip_enabled != true)
            __builtin_trap();
    } catch (const zerun_server::Error&) {
    }
    return 0;
}
