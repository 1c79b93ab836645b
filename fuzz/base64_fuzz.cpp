// The strict base64 decoder: any input either fails with an Error or decodes to bytes whose
// encoding is exactly the input (one accepted spelling per byte string).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/encryption.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace enc = zerun_server::tools::encryption;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string bytes;
    try {
        bytes = enc::base64_decode(text);
    } catch (const zerun_server::Error&) {
        return 0;
    }
    if (enc::base64_encode(bytes) != text)
        std::abort();
    return 0;
}
