/*
 * Shows a checklist of packages on the terminal and returns the indices of the ticked rows.
 * select_packages_dialog checks its parallel lists, copies them into one Checklist and gives
 * run_dialog two callbacks over it, one to draw and one to take keys. The key handler changes only
 * the selection flags and the highlight; drawing rebuilds the rows from them, so the next frame
 * shows what a key did.
 */
#include "system/setup/ui/packages.hpp"

#include <fmt/format.h>

#include "error.hpp"

namespace zerun_server::system::setup::ui {

namespace term = tools::terminal;
using term::KeyCode;
using term::KeyEvent;

namespace {

constexpr std::uint16_t NAME_WIDTH = 24;

constexpr std::string_view CHECKLIST_INSTRUCTIONS =
    "SPACE: toggle selection  A: toggle all  Enter: continue  Esc: cancel\n\n'i' marks installed packages. '!' "
    "marks mandatory packages. Mandatory items stay selected while installation is required.";

} // namespace

std::string format_package_line(std::string_view item, bool selected, bool installed, bool mandatory)
{
    std::string_view name = item;
    std::string_view description;
    // Only the first separator splits the item: "a - b - c" gives the name "a" and the description
    // "b - c". An item without one is all name and has an empty description.
    if (auto at = item.find(" - "); at != std::string_view::npos) {
        name = item.substr(0, at);
        description = item.substr(at + 3);
    }
    return fmt::format("{}{}{} {}  {}", selected ? "[x]" : "[ ]", mandatory ? "!" : " ", installed ? "i" : " ",
                       pad_to_width(name, NAME_WIDTH), description);
}

std::vector<std::size_t> Checklist::selected_indices() const
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < selected.size(); ++i)
        if (selected[i])
            out.push_back(i);
    return out;
}

// The flag lists are indexed by item without a check, so none may be shorter than items;
// select_packages_dialog makes sure of that.
std::vector<std::string> Checklist::rows() const
{
    std::vector<std::string> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        out.push_back(format_package_line(items[i], selected[i], installed[i], mandatory[i]));
    return out;
}

std::optional<std::vector<std::size_t>> Checklist::on_key(const KeyEvent& key)
{
    const std::size_t n = items.size();
    switch (key.code) {
    case KeyCode::up:
        choice.up(n);
        break;
    case KeyCode::down:
        choice.down(n);
        break;
    case KeyCode::enter:
        return selected_indices();
    case KeyCode::escape:
        // An optional holding an empty list is an answer, unlike the std::nullopt below, which
        // means no answer yet. The caller cannot tell Esc from Enter with nothing ticked.
        return std::vector<std::size_t>{};
    case KeyCode::character:
        if (key.ch == U' ' && choice.highlight < n) {
            const std::size_t i = choice.highlight;
            // Space can tick a locked row but not untick it again.
            if (!(locked[i] && selected[i]))
                selected[i] = !selected[i];
        } else if (key.ch == U'a' || key.ch == U'A') {
            // Locked rows neither count nor change. Unlocked rows that are ticked, unticked,
            // ticked all become ticked on the first press and unticked on the second.
            bool any_unselected = false;
            for (std::size_t i = 0; i < n; ++i)
                if (!locked[i] && !selected[i])
                    any_unselected = true;
            for (std::size_t i = 0; i < n; ++i)
                if (!locked[i])
                    selected[i] = any_unselected;
        }
        break;
    default:
        break;
    }
    return std::nullopt;
}

void render_checklist(term::Frame& frame, Checklist& list)
{
    render_list_dialog(frame, "Packages", list.rows(), list.choice, 5, CHECKLIST_INSTRUCTIONS);
}

std::vector<std::size_t> select_packages_dialog(const std::vector<std::string>& items,
                                                const std::vector<bool>& defaults,
                                                const std::vector<bool>& installed,
                                                const std::vector<bool>& mandatory,
                                                const std::vector<bool>& locked)
{
    if (items.empty())
        return {};
    if (defaults.size() != items.size())
        throw Error("items/defaults length mismatch");
    if (installed.size() != items.size())
        throw Error("items/installed length mismatch");
    if (mandatory.size() != items.size())
        throw Error("items/mandatory length mismatch");
    if (locked.size() != items.size())
        throw Error("items/locked length mismatch");
    // The order must follow the members of Checklist: the four flag lists share one type, so a
    // swap would still compile.
    Checklist list{items, defaults, installed, mandatory, locked, {}};
    using Answer = std::vector<std::size_t>;
    return run_dialog<Answer>([&](term::Frame& f) { render_checklist(f, list); },
                              [&](const KeyEvent& k) { return list.on_key(k); });
}

} // namespace zerun_server::system::setup::ui
