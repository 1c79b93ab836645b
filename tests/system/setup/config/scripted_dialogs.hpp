#pragma once
// Dialogs that answer from a script and record what was asked, one line per dialog:
// "message|{title}|{text}", "select|{title}|{item},{item}...", "input|{title}|{initial}",
// "confirm|{question}|{default yes/no}". A dialog without a scripted answer fails like a broken
// terminal, so a loop that would ask for ever ends the test instead.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "system/setup/config/dialogs.hpp"

namespace zerun_test {

// An error's message and causes, joined by " / ".
inline std::string error_chain_text(const zerun_server::Error& e)
{
    std::string out = e.message();
    for (const std::string& c : e.causes())
        out += " / " + c;
    return out;
}

// "ok" when f returns, else the chain of the Error it throws.
inline std::string outcome_of(const std::function<void()>& f)
{
    try {
        f();
        return "ok";
    } catch (const zerun_server::Error& e) {
        return error_chain_text(e);
    }
}

struct ScriptedDialogs {
    std::deque<std::optional<std::size_t>> selections;
    std::deque<std::string> inputs;
    std::deque<bool> confirmations;
    std::vector<std::string> asked;
    // When set, show_message fails with this error (a terminal that cannot be opened).
    std::optional<std::string> message_failure;

    zerun_server::system::setup::config::dialogs::Dialogs dialogs()
    {
        zerun_server::system::setup::config::dialogs::Dialogs d;
        d.show_message = [this](const std::string& title, const std::string& text) {
            asked.push_back("message|" + title + "|" + text);
            if (message_failure)
                throw zerun_server::Error(*message_failure);
        };
        d.select_dialog = [this](const std::string& title, const std::vector<std::string>& items) {
            std::string joined;
            for (const std::string& i : items)
                joined += (joined.empty() ? "" : ",") + i;
            asked.push_back("select|" + title + "|" + joined);
            return next(selections);
        };
        d.input_dialog = [this](const std::string& title, const std::string& initial) {
            asked.push_back("input|" + title + "|" + initial);
            return next(inputs);
        };
        d.confirm_dialog = [this](const std::string& question, bool default_answer) {
            asked.push_back("confirm|" + question + "|" + (default_answer ? "yes" : "no"));
            return next(confirmations);
        };
        return d;
    }

private:
    template <class T>
    static T next(std::deque<T>& answers)
    {
        if (answers.empty())
            throw zerun_server::Error("no scripted answer");
        T value = std::move(answers.front());
        answers.pop_front();
        return value;
    }
};

} // namespace zerun_test
