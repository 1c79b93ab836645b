// The reader of POST /log bodies: any bytes either give an entry or a syntax/shape refusal, and
// an entry written back and read again is the same entry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/api/records.hpp"

using namespace zerun_server::service::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    LogEntryRequest entry;
    try {
        entry = extract_log_entry_json(body);
    } catch (const JsonBodyError&) {
        return 0;
    }
    LogEntryRequest again = extract_log_entry_json(to_json(entry));
    if (again.level != entry.level || again.caller != entry.caller || again.message != entry.message)
        std::abort();
    return 0;
}
