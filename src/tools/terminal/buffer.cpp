/*
 * Draws characters into a grid of cells and turns the change between two grids into terminal
 * bytes. Text is decoded, made drawable, measured in columns and stored through put_cell, which
 * places RIGHT_HALF directly after the two-column character it belongs to and blanks what is left
 * of one it cuts in two. append_difference relies on that pairing to print such a character from
 * its left cell alone, and on zeroed padding to compare cells as raw bytes. It keeps no state
 * between calls, so the caller supplies both frames.
 */
#include "tools/terminal/buffer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tools/text.hpp"

namespace zerun_server::tools::terminal {

namespace {

// Both ends are inclusive. Tables of these must stay sorted and free of overlaps, because in()
// searches them by halving.
struct Range {
    char32_t first;
    char32_t last;
};

// East Asian Wide and Fullwidth characters (the main blocks; terminals agree on these).
constexpr std::array WIDE = {
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x23F0, 0x23F0},   Range{0x23F3, 0x23F3},   Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},
    Range{0x2648, 0x2653},   Range{0x267F, 0x267F},   Range{0x2693, 0x2693},   Range{0x26A1, 0x26A1},
    Range{0x26AA, 0x26AB},   Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},   Range{0x26CE, 0x26CE},
    Range{0x26D4, 0x26D4},   Range{0x26EA, 0x26EA},   Range{0x26F2, 0x26F3},   Range{0x26F5, 0x26F5},
    Range{0x26FA, 0x26FA},   Range{0x26FD, 0x26FD},   Range{0x2705, 0x2705},   Range{0x270A, 0x270B},
    Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x274E, 0x274E},   Range{0x2753, 0x2755},
    Range{0x2757, 0x2757},   Range{0x2795, 0x2797},   Range{0x27B0, 0x27B0},   Range{0x27BF, 0x27BF},
    Range{0x2B1B, 0x2B1C},   Range{0x2B50, 0x2B50},   Range{0x2B55, 0x2B55},   Range{0x2E80, 0x303E},
    Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},
    Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},
    Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x16FE0, 0x16FE4},
    Range{0x17000, 0x18AFF}, Range{0x1B000, 0x1B2FF}, Range{0x1F004, 0x1F004}, Range{0x1F0CF, 0x1F0CF},
    Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A}, Range{0x1F200, 0x1F251}, Range{0x1F300, 0x1F64F},
    Range{0x1F680, 0x1F6FF}, Range{0x1F900, 0x1F9FF}, Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

// Combining marks, joiners, variation selectors, bidirectional controls: nothing of their own.
constexpr std::array ZERO = {
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x1160, 0x11FF}, Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF},
    Range{0x200B, 0x200F}, Range{0x202A, 0x202E}, Range{0x2060, 0x2069}, Range{0x20D0, 0x20FF},
    Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F}, Range{0xFEFF, 0xFEFF}, Range{0xE0000, 0xE01EF},
};

// Finds the first range that starts after cp; only the one before it can hold cp. In WIDE, 0x2615
// leads to 0x2648 and back to 0x2614-0x2615, a match, while 0x2616 reaches the same range but lies
// past its end.
template <std::size_t N>
bool in(const std::array<Range, N>& table, char32_t cp)
{
    auto it = std::upper_bound(table.begin(), table.end(), cp,
                               [](char32_t c, const Range& r) { return c < r.first; });
    return it != table.begin() && cp <= std::prev(it)->last;
}

} // namespace

char32_t drawable(char32_t cp)
{
    // Line and paragraph separators are replaced too. Since 0 is among the replaced values, drawn
    // text can never store a character that reads as RIGHT_HALF.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
        return U'\uFFFD';
    return cp;
}

// The shortcut must not cover a table entry: ZERO begins at 0x300, and 0x25FD, just past the
// box-drawing shortcut, is wide.
int char_columns(char32_t cp)
{
    // The common cases first: Latin text and the box-drawing characters of every frame.
    if (cp < 0x300 || (cp >= 0x2500 && cp <= 0x25FC))
        return 1;
    if (in(ZERO, cp))
        return 0;
    return in(WIDE, cp) ? 2 : 1;
}

Buffer::Buffer(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), cells_(std::size_t(width) * height)
{
}

void Buffer::reset()
{
    // Written as whole words: filling the cells one field at a time made this the costliest step
    // of opening a dialog.
    static_assert(sizeof(Cell) == sizeof(std::uint64_t) && std::is_trivially_copyable_v<Cell>);
    constexpr Cell blank{};
    // The word carries the zero padding along with the fields, which the byte comparisons in
    // append_difference need.
    std::uint64_t word;
    std::memcpy(&word, &blank, sizeof word);
    auto* bytes = reinterpret_cast<unsigned char*>(cells_.data());
    for (std::size_t i = 0; i < cells_.size(); ++i)
        std::memcpy(bytes + i * sizeof word, &word, sizeof word);
}

// The cell at (x, y) itself is left for the caller to overwrite. With a wide character in columns
// 4 and 5, a write to 5 blanks 4, and a write to 4 blanks 5.
void Buffer::split_wide(std::uint16_t x, std::uint16_t y)
{
    Cell& c = at(x, y);
    if (c.ch == Cell::RIGHT_HALF && x > 0)
        at(x - 1, y).ch = U' ';
    if (c.ch != Cell::RIGHT_HALF && x + 1 < width_ && at(x + 1, y).ch == Cell::RIGHT_HALF)
        at(x + 1, y).ch = U' ';
}

void Buffer::put_char(std::uint16_t x, std::uint16_t y, char32_t ch, bool reverse)
{
    if (x >= width_ || y >= height_)
        return;
    // Replaced before it is measured, so the width belongs to the character that is really stored.
    ch = drawable(ch);
    put_cell(x, y, ch, char_columns(ch), reverse);
}

// Expects x and y inside the buffer, ch already passed through drawable, and cols to be its width;
// both callers see to that.
void Buffer::put_cell(std::uint16_t x, std::uint16_t y, char32_t ch, int cols, bool reverse)
{
    // A wide character in the last column is dropped whole, as its right half would have no cell.
    if (cols == 0 || (cols == 2 && x + 1 >= width_))
        return;
    Cell* const cell = &at(x, y);
    // Only a two-column character next to the cells written needs blanking; frames rarely hold
    // one, so the common case is the check alone.
    const std::uint16_t last = static_cast<std::uint16_t>(x + cols - 1);
    // True in three cases: the write starts on a right half, its last cell is the left half of a
    // character reaching beyond it, or it replaces a wide character exactly.
    const bool near_wide = cell->ch == Cell::RIGHT_HALF || (last + 1 < width_ && at(last + 1, y).ch == Cell::RIGHT_HALF) ||
                           (cols == 2 && cell[1].ch == Cell::RIGHT_HALF);
    if (near_wide)
        split_wide(x, y);
    *cell = Cell{ch, reverse, {}};
    if (cols == 2) {
        // Clears the right half at x + 2 if a wide character began at x + 1. The first split must
        // come before: it has already blanked a right half at x + 1, which would otherwise make
        // this call erase the character just stored.
        if (near_wide)
            split_wide(x + 1, y);
        cell[1] = Cell{Cell::RIGHT_HALF, reverse, {}};
    }
}

std::uint16_t Buffer::put_text(std::uint16_t x, std::uint16_t y, std::string_view utf8, std::uint16_t limit,
                               bool reverse)
{
    if (y >= height_)
        return x;
    limit = std::min(limit, width_);
    // Stays empty for valid input, so the usual text is not copied. The decoder below takes
    // lengths from lead bytes and reads on without checking bounds, so broken input has to be
    // repaired first.
    const std::string valid = text::is_valid_utf8(utf8) ? std::string() : text::from_utf8_lossy(utf8);
    const std::string_view source = valid.empty() ? utf8 : std::string_view(valid);
    std::size_t i = 0;
    while (i < source.size()) {
        // Valid UTF-8 from here on: decoded in place.
        const auto lead = static_cast<unsigned char>(source[i]);
        char32_t cp;
        std::size_t len;
        if (lead < 0x80) {
            cp = lead;
            len = 1;
        } else if (lead < 0xE0) {
            cp = lead & 0x1F;
            len = 2;
        } else if (lead < 0xF0) {
            cp = lead & 0x0F;
            len = 3;
        } else {
            cp = lead & 0x07;
            len = 4;
        }
        // Each following byte adds six bits. For C3 A9 the lead gives 3, and 3 << 6 with 0x29
        // makes 0xE9.
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(source[i + k]) & 0x3F);
        i += len;
        const char32_t ch = drawable(cp);
        const int cols = char_columns(ch);
        if (cols == 0)
            continue;
        // Stops instead of skipping, so later narrow characters don't move up into the gap. With
        // limit 10, a wide character at column 9 would end at 11, and 9 is returned.
        if (x + cols > limit)
            break;
        put_cell(x, y, ch, cols, reverse);
        x = static_cast<std::uint16_t>(x + cols);
    }
    return x;
}

// Touches only the flag; the characters stay as drawn.
void Buffer::set_reverse(Rect area, bool reverse)
{
    const std::uint16_t right = std::min(area.right(), width_);
    const std::uint16_t bottom = std::min(area.bottom(), height_);
    for (std::uint16_t y = area.y; y < bottom; ++y)
        for (std::uint16_t x = area.x; x < right; ++x)
            at(x, y).reverse = reverse;
}

// A wide character adds one character for its two cells, so positions in the result don't match
// columns.
std::string Buffer::row(std::uint16_t y) const
{
    std::string out;
    for (std::uint16_t x = 0; x < width_; ++x)
        if (at(x, y).ch != Cell::RIGHT_HALF)
            text::append_utf8(out, at(x, y).ch);
    return out;
}

std::vector<std::string> Buffer::rows() const
{
    std::vector<std::string> out;
    out.reserve(height_);
    for (std::uint16_t y = 0; y < height_; ++y)
        out.push_back(row(y));
    return out;
}

namespace {

void append_number(std::string& out, unsigned n)
{
    char digits[10];
    int len = 0;
    // Digits come out lowest first and are appended backwards. The loop body runs before the test
    // so that 0 still gives one digit.
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (len > 0)
        out.push_back(digits[--len]);
}

// Terminals count from 1 and take the row first: x 4, y 2 becomes row 3, column 5.
void append_move(std::string& out, unsigned x, unsigned y)
{
    out += "\x1b[";
    append_number(out, y + 1);
    out.push_back(';');
    append_number(out, x + 1);
    out.push_back('H');
}

// Cells compare as their bytes (the padding is always zero).
bool same_cell(const Cell& a, const Cell& b)
{
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Encodes straight into out. U+2500, a frame line, takes the three-byte branch and gives E2 94 80.
void append_char(std::string& out, char32_t cp)
{
    char bytes[4];
    std::size_t len;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        len = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        len = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        len = 4;
    }
    out.append(bytes, len);
}

} // namespace

void append_difference(std::string& out, const Buffer& before, const Frame& after)
{
    const Buffer& next = after.buffer;
    const std::uint16_t width = next.width();
    // Assumes the terminal has reverse video off on entry, which is why it is switched off again
    // at the end.
    bool reverse = false;
    // No cell has column -1, so the first one written always gets a cursor move.
    int cur_x = -1;
    int cur_y = -1;
    const bool same_size = before.width() == width && before.height() == next.height();
    out.reserve(out.size() + 4096);
    for (std::uint16_t y = 0; y < next.height() && width > 0; ++y) {
        // Rows as plain pointers: appending to `out` could alias the buffers' storage for the
        // compiler, which would then reload it for every cell.
        const Cell* now = &next.at(0, y);
        // With different sizes nothing can be matched up, so every cell is written, blanks
        // included, to cover the old picture.
        const Cell* was = same_size ? &before.at(0, y) : nullptr;
        if (was != nullptr && std::memcmp(now, was, sizeof(Cell) * width) == 0)
            continue;
        for (std::uint16_t x = 0; x < width; ++x) {
            const Cell cell = now[x];
            if (was != nullptr && same_cell(was[x], cell))
                continue;
            if (cell.ch == Cell::RIGHT_HALF)
                continue; // written together with its left half
            // Neighbouring changed cells share one move, because printing already carries the
            // cursor to the next column.
            if (cur_x != x || cur_y != y)
                append_move(out, x, y);
            if (cell.reverse != reverse) {
                out += cell.reverse ? "\x1b[7m" : "\x1b[27m";
                reverse = cell.reverse;
            }
            append_char(out, cell.ch);
            // A wide character at column 4 leaves the cursor at 6, which matches the next cell
            // written once its right half is skipped.
            cur_x = x + (x + 1 < width && now[x + 1].ch == Cell::RIGHT_HALF ? 2 : 1);
            cur_y = y;
        }
    }
    if (reverse)
        out += "\x1b[0m";
    // Comes last, since writing the cells has moved the cursor.
    if (after.cursor) {
        append_move(out, after.cursor->x, after.cursor->y);
        out += "\x1b[?25h";
    } else {
        out += "\x1b[?25l";
    }
}

} // namespace zerun_server::tools::terminal
