#pragma once
// The terminal dialogs as the configuration steps reach them: one function per dialog, with the
// dialogs' own signatures, so a step's decisions can run against scripted answers in tests and
// against the full-screen dialogs in the program. Each function may throw the dialog's Error (the
// terminal cannot be opened or read); the steps hand it on unchanged.
//
// The steps take a Dialogs argument that defaults to terminal_dialogs(); only the program's own
// calls leave it out, tests pass scripted ones.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zerun_server::system::setup::config::dialogs {

struct Dialogs {
    // A message to acknowledge.
    std::function<void(const std::string& title, const std::string& message)> show_message;
    // The chosen item's index, none when the operator pressed Esc.
    std::function<std::optional<std::size_t>(const std::string& title, const std::vector<std::string>& items)> select_dialog;
    // The text entered (Esc gives the initial text back).
    std::function<std::string(const std::string& title, const std::string& initial)> input_dialog;
    // Yes or no, starting at default_answer.
    std::function<bool(const std::string& question, bool default_answer)> confirm_dialog;
};

// The full-screen terminal dialogs. Building the struct opens nothing: each call opens and closes
// the terminal itself.
Dialogs terminal_dialogs();

} // namespace zerun_server::system::setup::config::dialogs
