#include "system/setup/config/ssh/hardening.hpp"

#include <string>

#include "error.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::ssh::hardening {

std::uint16_t parse_ssh_port(std::string_view input)
{
    std::string text = tools::text::trim_unicode(input);
    std::uint64_t value = with_context("Invalid SSH port number",
                                       [&] { return tools::text::parse_unsigned_decimal(text, UINT16_MAX); });
    if (value == 0)
        throw Error(ErrorKind::invalid_input, "SSH port must be between 1 and 65535");
    return static_cast<std::uint16_t>(value);
}

std::uint16_t prompt_ssh_port(const dialogs::Dialogs& ui)
{
    if (ui.confirm_dialog("Use default SSH port 22?", true))
        return DEFAULT_SSH_PORT;
    return parse_ssh_port(ui.input_dialog("Enter SSH port", "22"));
}

} // namespace zerun_server::system::setup::config::ssh::hardening
