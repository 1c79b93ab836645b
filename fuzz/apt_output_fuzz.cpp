// The readers of apt-get's output: any text (decoded as the command runner decodes it) gives a
// result without a crash; a count found is one word of the line, and a prompting package is one
// of the known names, each reported once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system/updater.hpp"
#include "tools/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace up = zerun_server::system::updater;
    std::string output =
        zerun_server::tools::text::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));

    for (const auto& count : {up::parse_upgraded_summary(output), up::parse_removed_summary(output)}) {
        if (count && (count->empty() || output.find(*count) == std::string::npos ||
                      count->find_first_of(" \t\r\n,") != std::string::npos))
            std::abort();
    }
    auto found = up::find_prompting_packages(output);
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (std::find(std::begin(up::PROMPTING_PACKAGES), std::end(up::PROMPTING_PACKAGES), found[i]) ==
            std::end(up::PROMPTING_PACKAGES))
            std::abort();
        if (std::count(found.begin(), found.end(), found[i]) != 1)
            std::abort();
    }
    return 0;
}
