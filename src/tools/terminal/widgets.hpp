#pragma once
// What full-screen frames are built from: a vertical split, bordered titled blocks, paragraphs
// with optional word wrapping and lists that scroll to keep their highlighted item visible.
// Everything draws into a Buffer and is cut at the area it is given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/terminal/buffer.hpp"

namespace zerun_server::tools::terminal {

// Splits an area top to bottom into a part of at least `min_top` rows and a bottom part of
// `bottom_rows` rows; the top takes every row above the bottom part. When the area is too short
// for both, the top keeps its minimum and the bottom part gets what is left.
struct VerticalSplit {
    Rect top;
    Rect bottom;
};
VerticalSplit split_bottom(Rect area, std::uint16_t min_top, std::uint16_t bottom_rows);

// Draws a plain single-line border around the area (┌ ┐ └ ┘ │ ─) with the title, if any, in the
// top border from its second column, cut before the right corner. Gives the inner area.
Rect draw_block(Buffer& buffer, Rect area, std::string_view title = {});

// The lines of a text (a line feed ends a line, a carriage return before it goes with it).
std::vector<std::string> text_lines(std::string_view text);

// How a paragraph treats lines wider than its area.
enum class Wrap {
    none,           // cut at the right edge
    trim,           // word-wrapped, leading white space of continuation rows dropped
    keep_indent,    // word-wrapped, white space kept
};

// Word-wraps one line (no line breaks in it) into rows of at most `width` columns: breaks fall
// at white space, a word longer than a row is broken inside. Width 0 gives no rows.
std::vector<std::string> wrap_line(std::string_view line, std::uint16_t width, bool trim);

// Draws text into the area row by row, one row per line (wrapped as asked), rows past the
// bottom dropped.
void draw_paragraph(Buffer& buffer, Rect area, std::string_view text, Wrap wrap = Wrap::none);

// The first item shown so that the highlighted one (whose rows are items_rows[highlight]) is
// fully visible in `height` rows, moving as little as possible from `offset`.
std::size_t scroll_offset(const std::vector<std::size_t>& item_rows, std::size_t highlight, std::size_t offset,
                          std::size_t height);

// A list: each item takes one row per line of its text; the highlighted item is drawn in
// reverse video across the whole width. `offset` (the first item shown) is kept by the caller
// between frames and moved here just enough to keep the highlight visible.
void draw_list(Buffer& buffer, Rect area, const std::vector<std::string>& items, std::optional<std::size_t> highlight,
               std::size_t& offset);

// Adds without passing 65535.
std::uint16_t saturating_add(std::uint16_t a, std::size_t b);

// Characters (Unicode scalar values) in a UTF-8 text.
std::size_t char_count(std::string_view utf8);

} // namespace zerun_server::tools::terminal
