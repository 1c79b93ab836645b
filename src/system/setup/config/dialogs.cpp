/*
 * Binds each slot of Dialogs to the full-screen ui function of the same name, handing arguments
 * and results through unchanged.
 */
#include "system/setup/config/dialogs.hpp"

#include "system/setup/ui/dialogs.hpp"
#include "system/setup/ui/input.hpp"

namespace zerun_server::system::setup::config::dialogs {

Dialogs terminal_dialogs()
{
    // Every slot has to be filled: calling an empty std::function throws std::bad_function_call
    // instead of opening a dialog.
    Dialogs d;
    d.show_message = [](const std::string& title, const std::string& message) { ui::show_message(title, message); };
    d.select_dialog = [](const std::string& title, const std::vector<std::string>& items) {
        return ui::select_dialog(title, items);
    };
    d.input_dialog = [](const std::string& title, const std::string& initial) { return ui::input_dialog(title, initial); };
    d.confirm_dialog = [](const std::string& question, bool default_answer) {
        return ui::confirm_dialog(question, default_answer);
    };
    return d;
}

} // namespace zerun_server::system::setup::config::dialogs
