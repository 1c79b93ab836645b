/*
 * Edits text in the terminal, as a single line or as a form of three fields. Both dialogs keep
 * their text in TextField, which stores whole code points so that cursor steps and deletions never
 * split a UTF-8 character, and convert back to UTF-8 for drawing and for the result. run_dialog
 * alternates between a render function, which also places the cursor, and a key function, which
 * either answers or changes the state that the next frame shows. Moving the focus leaves the texts
 * of the form as they are.
 */
#include "system/setup/ui/input.hpp"

#include <algorithm>

#include "system/setup/ui/dialogs.hpp"
#include "tools/terminal/widgets.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::ui {

namespace term = tools::terminal;
using term::Frame;
using term::KeyCode;
using term::KeyEvent;
using term::Rect;

// The input goes through a lossy UTF-8 decoding, so value() need not give back the same bytes when
// the input was not valid UTF-8.
TextField TextField::from(std::string_view utf8)
{
    TextField f;
    for (char32_t cp : tools::text::code_points(tools::text::from_utf8_lossy(utf8)))
        f.text.push_back(cp);
    f.cursor = f.text.size();
    return f;
}

std::string TextField::value() const
{
    std::string out;
    for (char32_t cp : text)
        tools::text::append_utf8(out, cp);
    return out;
}

void TextField::insert_at_cursor(char32_t ch)
{
    // The members are public, so a cursor beyond the end is possible; it is brought back to the
    // end before it is used as a position.
    const std::size_t at = std::min(cursor, text.size());
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch);
    cursor = at + 1;
}

void TextField::delete_before_cursor()
{
    if (cursor == 0 || text.empty())
        return;
    // With "abc" and the cursor at 2, "b" goes and the cursor moves to 1, leaving it before "c".
    const std::size_t at = std::min(cursor, text.size());
    text.erase(at - 1, 1);
    cursor = at - 1;
}

void TextField::delete_at_cursor()
{
    // The cursor stays where it is and the following character slides under it. At the end of the
    // text there is nothing to delete.
    if (cursor < text.size())
        text.erase(cursor, 1);
}

void TextField::move_left()
{
    if (cursor > 0)
        --cursor;
}

void TextField::move_right()
{
    if (cursor < text.size())
        ++cursor;
}

// The result tells whether the key was an editing key, not whether the text changed: Backspace at
// the start still gives true.
bool TextField::edit(const KeyEvent& key)
{
    switch (key.code) {
    case KeyCode::character:
        insert_at_cursor(key.ch);
        return true;
    case KeyCode::backspace:
        delete_before_cursor();
        return true;
    case KeyCode::delete_key:
        delete_at_cursor();
        return true;
    case KeyCode::left:
        move_left();
        return true;
    case KeyCode::right:
        move_right();
        return true;
    default:
        return false;
    }
}

namespace {

constexpr std::string_view INPUT_INSTRUCTIONS =
    "Type to edit  Backspace: delete  Left and Right: move  Enter: confirm  Esc: cancel";
constexpr std::string_view FORM_INSTRUCTIONS = "Type to edit  Backspace: delete  Left and Right: move  Up and "
                                               "Down or Tab: navigate  Enter: confirm  Esc: cancel";

} // namespace

void render_input(Frame& frame, std::string_view title, const TextField& field)
{
    // A 3-row box with the title, the text box below it (at least 1 row), the strip of 3 rows.
    const term::VerticalSplit upper = term::split_bottom(frame.area(), 4, 3);
    // The title box takes up to 3 rows and the text box the rest: an upper part of 21 rows gives 3
    // and 18. With fewer than 3 rows the title takes them all and the text box gets height 0, so
    // the subtraction below cannot wrap.
    const Rect title_box{upper.top.x, upper.top.y, upper.top.width, std::min<std::uint16_t>(3, upper.top.height)};
    const Rect text_box{upper.top.x, title_box.bottom(), upper.top.width,
                        static_cast<std::uint16_t>(upper.top.height - title_box.height)};
    term::draw_paragraph(frame.buffer, term::draw_block(frame.buffer, title_box), title, term::Wrap::none);
    const Rect text_inner = term::draw_block(frame.buffer, text_box);
    term::draw_paragraph(frame.buffer, Rect{text_inner.x, text_inner.y, text_inner.width, std::min<std::uint16_t>(text_inner.height, 1)},
                         field.value(), term::Wrap::none);
    render_instructions(frame, upper.bottom, INPUT_INSTRUCTIONS);
    // The added 1 in each direction steps over the border of the text box. The additions saturate,
    // so a very long text cannot wrap the column round to a small number.
    frame.cursor = term::Position{term::saturating_add(term::saturating_add(text_box.x, 1), field.cursor),
                                  term::saturating_add(text_box.y, 1)};
}

std::string input_dialog(std::string_view title, std::string_view initial)
{
    TextField field = TextField::from(initial);
    return run_dialog<std::string>([&](Frame& f) { render_input(f, title, field); },
                                   [&](const KeyEvent& k) -> std::optional<std::string> {
                                       if (k.code == KeyCode::enter)
                                           return field.value();
                                       // Returns the caller's text itself and not the field's, so
                                       // edits are dropped and the bytes stay exactly as given.
                                       if (k.code == KeyCode::escape)
                                           return std::string(initial);
                                       field.edit(k);
                                       return std::nullopt;
                                   });
}

// Sets the field order that label() and values() depend on: 0 is the address, 1 the gateway, 2 the
// DNS servers. All three must change together.
NetworkForm::NetworkForm(std::string_view family_label, const NetworkSettings& initial)
    : family(family_label),
      fields{TextField::from(initial.address), TextField::from(initial.gateway), TextField::from(initial.dns)}
{
}

std::string NetworkForm::label(std::size_t field) const
{
    switch (field) {
    case 0:
        return family + " address";
    case 1:
        return family + " gateway";
    default:
        return family + " DNS servers comma-separated";
    }
}

NetworkSettings NetworkForm::values() const
{
    return NetworkSettings{fields[0].value(), fields[1].value(), fields[2].value()};
}

// An empty result means the form stays open. The texts are handed over as typed, with no check of
// their syntax here.
std::optional<NetworkSettings> NetworkForm::on_key(const KeyEvent& key, const NetworkSettings& initial)
{
    switch (key.code) {
    case KeyCode::enter:
        return values();
    case KeyCode::escape:
        return initial;
    case KeyCode::up:
        // Wraps by hand because focus is unsigned: from 0 it goes to 2, where a plain subtraction
        // would give a huge index.
        focus = focus == 0 ? fields.size() - 1 : focus - 1;
        return std::nullopt;
    case KeyCode::down:
    case KeyCode::tab:
        // From the last field, (2 + 1) % 3 gives 0, the first one.
        focus = (focus + 1) % fields.size();
        return std::nullopt;
    default:
        // The result of edit is not needed: a key it does not know changes nothing and the form
        // waits for the next.
        fields[focus].edit(key);
        return std::nullopt;
    }
}

void render_network_form(Frame& frame, NetworkForm& form)
{
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < form.fields.size(); ++i)
        rows.push_back(form.label(i) + ": " + form.fields[i].value());
    // The form keeps its own focus and offset, so they are lent to a ListChoice for drawing. The
    // offset is copied back afterwards so that the scroll position lasts into the next frame.
    ListChoice choice{form.focus, form.offset};
    render_list_dialog(frame, "Network settings", rows, choice, 3, FORM_INSTRUCTIONS);
    form.offset = choice.offset;
    // Repeats the split made in render_list_dialog with the same numbers; if one changes, the
    // other must follow, or the cursor lands outside its row.
    const Rect list = term::split_bottom(frame.area(), 1, 3).top;
    // The 2 is for the ": " after the label. "IPv4 address" has 12 characters, so with the field's
    // cursor at 3 the column is 12 + 2 + 3 = 17, counted from inside the border.
    const std::size_t column = term::char_count(form.label(form.focus)) + 2 + form.fields[form.focus].cursor;
    frame.cursor = term::Position{term::saturating_add(term::saturating_add(list.x, 1), column),
                                  term::saturating_add(term::saturating_add(list.y, 1), form.focus)};
}

NetworkSettings network_settings_dialog(std::string_view family, const std::optional<std::string>& address,
                                        const std::optional<std::string>& gateway,
                                        const std::optional<std::string>& dns)
{
    // Absent values become empty strings. Both key and draw functions work by reference on locals
    // of this function, which outlive the dialog because run_dialog returns only once it is
    // answered.
    const NetworkSettings initial{address.value_or(""), gateway.value_or(""), dns.value_or("")};
    NetworkForm form(family, initial);
    return run_dialog<NetworkSettings>([&](Frame& f) { render_network_form(f, form); },
                                       [&](const KeyEvent& k) { return form.on_key(k, initial); });
}

} // namespace zerun_server::system::setup::ui
