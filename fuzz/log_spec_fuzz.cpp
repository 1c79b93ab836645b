// The level specification parser: any text either parses or gives its messages; a parsed
// specification answers every question without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "tools/logger.hpp"

using namespace zerun_server::tools::logger;
using zerun_server::log::Level;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Both entry points get the same text, because they have to agree: the second must throw
    // exactly when the first lists errors.
    ParsedLogSpec parsed = parse_log_spec(text);
    bool threw = false;
    try {
        parse_log_spec_or_throw(text);
    } catch (const zerun_server::Error& e) {
        threw = true;
        if (e.message().rfind("Failed to parse log specification: ", 0) != 0)
            __builtin_trap();
    }
    if (threw != !parsed.errors.empty())
        __builtin_trap();
    const LogSpec& spec = parsed.spec;
    // max_level must be an upper bound: no target may be enabled at a level above it. This is
    // checked even for text that had errors, since a specification is returned then too.
    for (Level level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
        for (std::string_view target : {"zerun_server", "zerun_server::cli::dispatch", "", "a"})
            if (spec.enabled(level, target) && level > spec.max_level())
                __builtin_trap();
    }
    // The answers are ignored. The calls stand outside the try block, so an exception from either
    // would end the run.
    spec.message_matches(text);
    spec.message_matches("Starting CLI command `trim`");
    return 0;
}
