#pragma once
// Dialogs that edit text: a single line, and the three-field network form (address, gateway,
// DNS servers). Enter takes the edited texts, Esc gives back the initial ones.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tools/terminal/buffer.hpp"
#include "tools/terminal/keys.hpp"

namespace zerun_server::system::setup::ui {

// A line of text being edited. The cursor counts characters (Unicode scalar values), from 0
// (before the first) to the count (after the last).
struct TextField {
    std::u32string text;
    std::size_t cursor = 0;

    // A field holding the text, the cursor after its last character.
    static TextField from(std::string_view utf8);
    std::string value() const;

    void insert_at_cursor(char32_t ch);
    void delete_before_cursor();
    void delete_at_cursor();
    void move_left();
    void move_right();
    // Applies an editing key (character, Backspace, Delete, Left, Right); false for any other.
    bool edit(const tools::terminal::KeyEvent& key);
};

// The single-line dialog: the title in a box, the text in a box below it. Gives the edited text
// on Enter, the initial text on Esc.
std::string input_dialog(std::string_view title, std::string_view initial);

struct NetworkSettings {
    std::string address;
    std::string gateway;
    std::string dns;
    bool operator==(const NetworkSettings&) const = default;
};

// The network form for an address family ("IPv4" or "IPv6"); absent texts start empty.
NetworkSettings network_settings_dialog(std::string_view family, const std::optional<std::string>& address,
                                        const std::optional<std::string>& gateway,
                                        const std::optional<std::string>& dns);

// The form's state and key handling.
struct NetworkForm {
    std::string family;
    std::array<TextField, 3> fields;
    std::size_t focus = 0;
    std::size_t offset = 0; // first row shown

    NetworkForm(std::string_view family, const NetworkSettings& initial);
    // "IPv4 address", "IPv4 gateway", "IPv4 DNS servers comma-separated".
    std::string label(std::size_t field) const;
    NetworkSettings values() const;
    // Enter gives the edited values, Esc `initial`; other keys edit or move the focus.
    std::optional<NetworkSettings> on_key(const tools::terminal::KeyEvent& key, const NetworkSettings& initial);
};

void render_input(tools::terminal::Frame& frame, std::string_view title, const TextField& field);
void render_network_form(tools::terminal::Frame& frame, NetworkForm& form);

} // namespace zerun_server::system::setup::ui
