#pragma once
// The package checklist: one row per catalogue item with its selection box, the mandatory and
// installed marks, the name in a column of its own and the description.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/setup/ui/dialogs.hpp"
#include "tools/terminal/buffer.hpp"
#include "tools/terminal/keys.hpp"

namespace zerun_server::system::setup::ui {

// "[x]" or "[ ]", "!" or a space (mandatory), "i" or a space (installed), a space, the name (the
// item text before its first " - ") padded or cut to 24 characters, two spaces, the description.
std::string format_package_line(std::string_view item, bool selected, bool installed, bool mandatory);

// Row i shows items[i]; it starts selected as defaults[i]; a locked row that is selected stays
// selected. Gives the selected row indices in ascending order on Enter, none on Esc. All five
// lists must be as long as items ("items/defaults length mismatch" and so on, checked before
// the terminal is opened); an empty item list gives the empty selection at once.
std::vector<std::size_t> select_packages_dialog(const std::vector<std::string>& items,
                                                const std::vector<bool>& defaults,
                                                const std::vector<bool>& installed,
                                                const std::vector<bool>& mandatory,
                                                const std::vector<bool>& locked);

// The checklist's state and key handling.
struct Checklist {
    std::vector<std::string> items;
    std::vector<bool> selected;
    std::vector<bool> installed;
    std::vector<bool> mandatory;
    std::vector<bool> locked;
    ListChoice choice;

    // Space toggles the highlighted row (a selected locked row stays), A or a selects every
    // unlocked row when one is unselected and unselects them all otherwise; Enter gives the
    // selection, Esc the empty one.
    std::optional<std::vector<std::size_t>> on_key(const tools::terminal::KeyEvent& key);
    std::vector<std::size_t> selected_indices() const;
    std::vector<std::string> rows() const;
};

void render_checklist(tools::terminal::Frame& frame, Checklist& list);

} // namespace zerun_server::system::setup::ui
