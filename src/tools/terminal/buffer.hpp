#pragma once
// The cell buffer full-screen frames are drawn into, and the difference between two frames as the
// bytes that turn the terminal's picture of one into the other.
//
// A cell holds one character and whether it is shown in reverse video. A character that takes two
// columns on the terminal (East Asian wide, emoji) takes two cells, the second marked as its right
// half; characters of no width (combining marks, joiners) are not drawn; control characters are
// drawn as U+FFFD, so no text can reach the terminal as a control sequence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerun_server::tools::terminal {

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    bool empty() const { return width == 0 || height == 0; }
    std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
    std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
    bool operator==(const Rect&) const = default;
};

struct Position {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Position&) const = default;
};

// Columns a character takes on the terminal: 0, 1 or 2.
int char_columns(char32_t cp);

// The character a cell shows for cp (U+FFFD for control characters).
char32_t drawable(char32_t cp);

struct Cell {
    static constexpr char32_t RIGHT_HALF = 0; // the second column of a two-column character

    char32_t ch = U' ';
    bool reverse = false;
    std::uint8_t padding[3] = {}; // always zero, so rows compare as bytes
    bool operator==(const Cell&) const = default;
};

class Buffer {
public:
    Buffer() = default;
    Buffer(std::uint16_t width, std::uint16_t height);

    Rect area() const { return Rect{0, 0, width_, height_}; }
    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }
    const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
    Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }

    // Every cell blank and plain.
    void reset();
    // Writes UTF-8 text from (x, y), never past column `limit` (exclusive) nor the buffer's edge;
    // gives the column after the last cell written. A two-column character that does not fit is
    // left out. Invalid UTF-8 is drawn lossily.
    std::uint16_t put_text(std::uint16_t x, std::uint16_t y, std::string_view utf8, std::uint16_t limit,
                           bool reverse = false);
    void put_char(std::uint16_t x, std::uint16_t y, char32_t ch, bool reverse = false);
    // Sets or clears reverse video over an area (clipped to the buffer).
    void set_reverse(Rect area, bool reverse);

    // The rows as text (right halves left out, trailing blanks kept), for tests and checks.
    std::vector<std::string> rows() const;
    std::string row(std::uint16_t y) const;

private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const { return std::size_t(y) * width_ + x; }
    void put_cell(std::uint16_t x, std::uint16_t y, char32_t ch, int cols, bool reverse);
    // Blanks a two-column character whose half is about to be overwritten.
    void split_wide(std::uint16_t x, std::uint16_t y);

    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::vector<Cell> cells_;
};

// What a frame shows besides its cells: where the cursor stands, or that it is hidden.
struct Frame {
    Buffer buffer;
    std::optional<Position> cursor; // nothing: hidden

    Rect area() const { return buffer.area(); }
};

// Appends the bytes that change the terminal from showing `before` to showing `after` (both of
// the same size): cursor moves and the changed cells only, then the cursor sequence (hide, or
// move and show). Reverse video is switched off again at the end.
void append_difference(std::string& out, const Buffer& before, const Frame& after);

} // namespace zerun_server::tools::terminal
