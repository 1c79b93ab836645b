/*
 * Lays out and draws the pieces of a full-screen frame into a cell buffer. Text is first cut into
 * lines, then optionally wrapped into rows measured in terminal columns, and finally put row by
 * row until the area's bottom is reached. Lists count the rows of their items first, choose the
 * first visible item from those counts and then draw from there. The caller's scroll offset is the
 * only state carried from one frame to the next.
 */
#include "tools/terminal/widgets.hpp"

#include <algorithm>
#include <limits>

#include "tools/text.hpp"

namespace zerun_server::tools::terminal {

std::uint16_t saturating_add(std::uint16_t a, std::size_t b)
{
    constexpr std::size_t max = std::numeric_limits<std::uint16_t>::max();
    // `b` is capped before the addition so that the sum itself cannot wrap: 65530 + 10 gives
    // 65540, which is cut to 65535.
    return static_cast<std::uint16_t>(std::min<std::size_t>(max, std::size_t(a) + std::min(b, max)));
}

// Counts the bytes that are not UTF-8 continuation bytes, one per character in valid text: "aé"
// has three bytes and gives 2.
std::size_t char_count(std::string_view utf8)
{
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

VerticalSplit split_bottom(Rect area, std::uint16_t min_top, std::uint16_t bottom_rows)
{
    std::uint16_t bottom = std::min(bottom_rows, area.height);
    std::uint16_t top = static_cast<std::uint16_t>(area.height - bottom);
    // With min_top 5 and bottom_rows 3, a height of 10 gives 7 and 3. A height of 6 first gives 3
    // and 3, which is corrected here to 5 and 1; a height of 4 ends as 4 and 0.
    if (top < min_top) {
        top = std::min(min_top, area.height);
        bottom = static_cast<std::uint16_t>(area.height - top);
    }
    return {Rect{area.x, area.y, area.width, top},
            Rect{area.x, static_cast<std::uint16_t>(area.y + top), area.width, bottom}};
}

Rect draw_block(Buffer& buffer, Rect area, std::string_view title)
{
    if (area.empty())
        return Rect{area.x, area.y, 0, 0};
    const std::uint16_t left = area.x;
    const std::uint16_t right = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint16_t top = area.y;
    const std::uint16_t bottom = static_cast<std::uint16_t>(area.bottom() - 1);
    for (std::uint16_t x = left; x <= right; ++x) {
        buffer.put_char(x, top, U'─');
        buffer.put_char(x, bottom, U'─');
    }
    for (std::uint16_t y = top; y <= bottom; ++y) {
        buffer.put_char(left, y, U'│');
        buffer.put_char(right, y, U'│');
    }
    // Corners come last because both loops above have already put line characters in those cells.
    buffer.put_char(left, top, U'┌');
    buffer.put_char(right, top, U'┐');
    buffer.put_char(left, bottom, U'└');
    buffer.put_char(right, bottom, U'┘');
    // A width of 2 is used up by the corners, so a title needs at least 3 columns. Line breaks
    // become spaces to keep it on the border row.
    if (!title.empty() && area.width > 2) {
        std::string one_line(title);
        std::replace_if(one_line.begin(), one_line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        buffer.put_text(static_cast<std::uint16_t>(left + 1), top, one_line, right);
    }
    // Below two columns or rows there is no inside, and the unsigned subtractions below would wrap
    // to huge sizes.
    if (area.width < 2 || area.height < 2)
        return Rect{area.x, area.y, 0, 0};
    return Rect{static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
                static_cast<std::uint16_t>(area.width - 2), static_cast<std::uint16_t>(area.height - 2)};
}

std::vector<std::string> text_lines(std::string_view text)
{
    std::vector<std::string> out;
    for (std::string_view line : text::split_lines(text))
        out.emplace_back(line);
    return out;
}

// Takes the line as alternating runs of white space and words, and places each run whole where it
// fits. With width 5 and trim, "ab cde f" puts "ab " in the first row; "cde" would make 6 columns,
// so it starts the second, which ends as "cde f".
std::vector<std::string> wrap_line(std::string_view line, std::uint16_t width, bool trim)
{
    std::vector<std::string> rows;
    if (width == 0)
        return rows;
    // Invalid UTF-8 is replaced up front, so the code below handles whole code points only.
    const std::string lossy = text::from_utf8_lossy(line);
    std::string row;
    std::size_t row_cols = 0;
    auto finish_row = [&] {
        rows.push_back(std::move(row));
        row.clear();
        row_cols = 0;
    };
    // Places one character, starting a new row when it does not fit.
    auto place = [&](char32_t cp, std::size_t cols) {
        // A character wider than a whole row can never fit and is dropped, such as a two-column
        // one at width 1.
        if (cols > width)
            return;
        if (row_cols + cols > width)
            finish_row();
        text::append_utf8(row, cp);
        row_cols += cols;
    };

    const std::vector<char32_t> cps = text::code_points(lossy);
    std::size_t i = 0;
    while (i < cps.size()) {
        const bool space = text::is_unicode_space(cps[i]);
        std::size_t j = i;
        std::size_t cols = 0;
        while (j < cps.size() && text::is_unicode_space(cps[j]) == space) {
            // The width is that of the drawable form, while the row keeps the original code point.
            cols += static_cast<std::size_t>(char_columns(drawable(cps[j])));
            ++j;
        }
        if (space) {
            // Only continuation rows lose leading white space; an indent that fits in the first
            // row stays even with trim.
            if (trim && row_cols == 0 && !rows.empty()) {
                // Continuation rows start at their first word.
            } else if (row_cols + cols <= width) {
                for (std::size_t k = i; k < j; ++k)
                    text::append_utf8(row, cps[k]);
                row_cols += cols;
            } else if (trim) {
                // White space that does not fit is swallowed by the break: "ab cd" at width 2
                // gives "ab" and "cd".
                finish_row();
            } else {
                for (std::size_t k = i; k < j; ++k)
                    place(cps[k], static_cast<std::size_t>(char_columns(drawable(cps[k]))));
            }
        } else if (row_cols + cols <= width) {
            for (std::size_t k = i; k < j; ++k)
                text::append_utf8(row, cps[k]);
            row_cols += cols;
        } else {
            // A word that does not fit starts on a fresh row and is broken only if it is longer
            // than that: "abcdefghij" at width 4 gives "abcd", "efgh" and "ij".
            if (row_cols > 0)
                finish_row();
            for (std::size_t k = i; k < j; ++k)
                place(cps[k], static_cast<std::size_t>(char_columns(drawable(cps[k]))));
        }
        i = j;
    }
    // An empty line still gives one empty row, which keeps blank lines in paragraphs. The test on
    // `row` itself keeps characters that take no columns.
    if (row_cols > 0 || !row.empty() || rows.empty())
        rows.push_back(std::move(row));
    return rows;
}

void draw_paragraph(Buffer& buffer, Rect area, std::string_view text, Wrap wrap)
{
    if (area.empty())
        return;
    std::uint16_t y = area.y;
    for (const std::string& line : text_lines(text)) {
        if (y >= area.bottom())
            return;
        if (wrap == Wrap::none) {
            buffer.put_text(area.x, y++, line, area.right());
            continue;
        }
        for (const std::string& row : wrap_line(line, area.width, wrap == Wrap::trim)) {
            // Checked for each row as well, since one line can wrap past the bottom.
            if (y >= area.bottom())
                return;
            buffer.put_text(area.x, y++, row, area.right());
        }
    }
}

std::size_t scroll_offset(const std::vector<std::size_t>& item_rows, std::size_t highlight, std::size_t offset,
                          std::size_t height)
{
    if (item_rows.empty())
        return 0;
    highlight = std::min(highlight, item_rows.size() - 1);
    // A highlight above the first shown item pulls the offset up to it, making it the top item.
    offset = std::min(offset, highlight);
    std::size_t rows = 0;
    for (std::size_t i = offset; i <= highlight; ++i)
        rows += item_rows[i];
    // Drops items from the top until the rest fits. Rows {1, 2, 1, 3} with highlight 3, offset 0
    // and height 4 go from 7 to 6 to 4, giving offset 2. An item taller than the area ends the
    // loop at itself and is shown from its first line.
    while (offset < highlight && rows > height) {
        rows -= item_rows[offset];
        ++offset;
    }
    return offset;
}

void draw_list(Buffer& buffer, Rect area, const std::vector<std::string>& items, std::optional<std::size_t> highlight,
               std::size_t& offset)
{
    std::vector<std::vector<std::string>> lines;
    std::vector<std::size_t> rows;
    lines.reserve(items.size());
    rows.reserve(items.size());
    for (const std::string& item : items) {
        lines.push_back(text_lines(item));
        // An item without text still takes one blank row, so it stays visible and can be
        // highlighted.
        if (lines.back().empty())
            lines.back().emplace_back();
        rows.push_back(lines.back().size());
    }
    // The offset is updated before the empty-area return, and without a valid highlight it is only
    // held within the list, which may have shrunk since the last frame.
    if (highlight && *highlight < items.size())
        offset = scroll_offset(rows, *highlight, offset, area.height);
    else
        offset = std::min(offset, items.empty() ? 0 : items.size() - 1);
    if (area.empty())
        return;
    std::uint16_t y = area.y;
    for (std::size_t i = offset; i < items.size() && y < area.bottom(); ++i) {
        const bool reversed = highlight && *highlight == i;
        for (const std::string& line : lines[i]) {
            if (y >= area.bottom())
                break;
            // The full row is reversed before the text goes in, as the text may be shorter than
            // the area is wide.
            if (reversed)
                buffer.set_reverse(Rect{area.x, y, area.width, 1}, true);
            buffer.put_text(area.x, y, line, area.right(), reversed);
            ++y;
        }
    }
}

} // namespace zerun_server::tools::terminal
