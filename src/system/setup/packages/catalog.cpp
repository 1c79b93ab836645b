#include "system/setup/packages/catalog.hpp"

#include "tools/text.hpp"

namespace zerun_server::system::setup::packages {

bool is_installed_status(std::string_view status)
{
    auto words = tools::text::split_whitespace(status);
    return words.size() == 3 && words[0] == "install" && words[1] == "ok" && words[2] == "installed";
}

} // namespace zerun_server::system::setup::packages
