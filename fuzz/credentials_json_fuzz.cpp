// The credentials file reader: any bytes parse or fail with an Error (never a crash, however deep
// the nesting); whatever parses is written back in a form that reads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.hpp"
#include "manager/credentials.hpp"

using namespace zerun_server::manager::credentials;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CredentialsFile file;
    try {
        file = parse_credentials_json(bytes);
    } catch (const zerun_server::Error&) {
        return 0;
    }
    std::string written = format_credentials_json(file);
    if (parse_credentials_json(written) != file)
        std::abort();
    return 0;
}
