// The SSH port: the text rule and the two dialogs that choose it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "system/setup/config/ssh/hardening.hpp"

#include "../scripted_dialogs.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::config::ssh::hardening;

namespace {

std::string port_outcome(const std::function<std::uint16_t()>& f)
{
    try {
        return std::to_string(f());
    } catch (const Error& e) {
        return zerun_test::error_chain_text(e);
    }
}

} // namespace

TEST(ParseSshPort, Table)
{
    const std::string invalid = "Invalid SSH port number / ";
    struct Case {
        std::string text;
        std::string outcome;
    };
    std::vector<Case> cases = {
        {" 2222 ", "2222"},
        {"+22", "22"},
        {"\t65535\n", "65535"},
        {"0022", "22"},
        {"1", "1"},
        {"0", "SSH port must be between 1 and 65535"},
        {"65536", invalid + "number too large to fit in target type"},
        {"655360x", invalid + "number too large to fit in target type"},
        {"-5", invalid + "invalid digit found in string"},
        {"22x", invalid + "invalid digit found in string"},
        {"2 2", invalid + "invalid digit found in string"},
        {"+", invalid + "invalid digit found in string"},
        {"-", invalid + "invalid digit found in string"},
        {"++22", invalid + "invalid digit found in string"},
        {"", invalid + "cannot parse integer from empty string"},
        {"   ", invalid + "cannot parse integer from empty string"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(port_outcome([&] { return parse_ssh_port(c.text); }), c.outcome) << testing::PrintToString(c.text);
}

TEST(PromptSshPort, DefaultOtherPortEscAndRefusal)
{
    const std::string question = "confirm|Use default SSH port 22?|yes";
    const std::string input = "input|Enter SSH port|22";

    zerun_test::ScriptedDialogs yes;
    yes.confirmations = {true};
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(yes.dialogs()); }), "22");
    EXPECT_EQ(yes.asked, std::vector<std::string>{question});

    zerun_test::ScriptedDialogs other;
    other.confirmations = {false};
    other.inputs = {" 2222 "};
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(other.dialogs()); }), "2222");
    EXPECT_EQ(other.asked, (std::vector<std::string>{question, input}));

    // Esc in the input dialog gives its initial text back.
    zerun_test::ScriptedDialogs esc;
    esc.confirmations = {false};
    esc.inputs = {"22"};
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(esc.dialogs()); }), "22");

    // A refused text is the error, with no second attempt.
    zerun_test::ScriptedDialogs bad;
    bad.confirmations = {false};
    bad.inputs = {"0", "2222"};
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(bad.dialogs()); }), "SSH port must be between 1 and 65535");
    EXPECT_EQ(bad.asked.size(), 2u);

    zerun_test::ScriptedDialogs broken;
    EXPECT_EQ(port_outcome([&] { return prompt_ssh_port(broken.dialogs()); }), "no scripted answer");
}
