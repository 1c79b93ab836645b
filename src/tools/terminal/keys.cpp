/*
 * Turns the raw bytes of a terminal into key events. KeyReader collects bytes in pending_, hands
 * them to decode_input and removes as many as the decoder used, so keys that arrive in one read
 * come out one per call. The decoder holds no state: for bytes that may still grow into a longer
 * sequence it reports none used while more can come, and otherwise settles for what is there.
 * After an Esc has waited in vain for its rest, the reader asks again in that second way.
 */
#include "tools/terminal/keys.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"
#include "tools/text.hpp"

namespace zerun_server::tools::terminal {

namespace {

constexpr unsigned char ESC = 0x1B;

InputEvent key(KeyCode code, char32_t ch = 0, bool control = false)
{
    return InputEvent{InputEvent::Kind::key, KeyEvent{code, ch, control}};
}

Decoded done(InputEvent event, std::size_t used) { return Decoded{event, used}; }

// Zero bytes used is the sign for "wait for more". Finished results use at least one byte, even
// for input that is thrown away, so the reader always moves on.
constexpr Decoded INCOMPLETE{};

// Gives 0 for bytes that cannot start a character: continuation bytes, C0 and C1, which could only
// begin overlong forms, and leads above F4.
std::size_t utf8_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// One key without an Alt prefix, starting at `offset`.
Decoded decode_plain(std::string_view input, std::size_t offset, bool more)
{
    const auto c = static_cast<unsigned char>(input[offset]);
    // Counts from the start of input, not from offset, so an Alt prefix is consumed together with
    // its key.
    const std::size_t next = offset + 1;
    switch (c) {
    case '\r':
        return done(key(KeyCode::enter), next);
    case '\t':
        return done(key(KeyCode::tab), next);
    case 0x7F:
    case 0x08:
        return done(key(KeyCode::backspace), next);
    case 0x00:
        return done(key(KeyCode::character, U' ', true), next);
    default:
        break;
    }
    // 0x03 becomes 'a' + 2, so Control and c. Tab, Enter and Backspace share this range and are
    // taken by the switch above.
    if (c >= 0x01 && c <= 0x1A) // Control and a letter: the letter.
        return done(key(KeyCode::character, U'a' + (c - 0x01), true), next);
    // 0x1C to 0x1F become Control with 4 to 7.
    if (c >= 0x1C && c <= 0x1F)
        return done(key(KeyCode::character, U'4' + (c - 0x1C), true), next);
    if (c == ESC)
        return done(key(KeyCode::escape), next);
    if (c < 0x80)
        return done(key(KeyCode::character, c), next);

    const std::size_t len = utf8_length(c);
    if (len == 0)
        return done({}, next);
    const std::size_t have = input.size() - offset;
    // Checks the bytes at hand before waiting for the rest, so a sequence already broken is not
    // waited for. E2 followed by 'A' drops E2 and leaves 'A' for the next call.
    for (std::size_t i = 1; i < len && i < have; ++i)
        if ((static_cast<unsigned char>(input[offset + i]) & 0xC0) != 0x80)
            return done({}, next); // broken sequence: drop its lead byte
    if (have < len)
        return more ? INCOMPLETE : done({}, input.size());
    std::string_view bytes = input.substr(offset, len);
    // Catches what lengths and byte ranges miss, such as overlong forms and surrogates.
    if (!text::is_valid_utf8(bytes))
        return done({}, next);
    char32_t cp = text::code_points(bytes).front();
    if (cp >= 0x80 && cp <= 0x9F) // C1 control characters are no text
        return done({}, offset + len);
    return done(key(KeyCode::character, cp), offset + len);
}

// Reads "3;5" as 3 and an empty string as 0. Stopping past 100000 keeps a long run of digits from
// overflowing.
unsigned first_parameter(std::string_view params)
{
    unsigned n = 0;
    for (char c : params) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 100000)
            break;
    }
    return n;
}

// The keys both sequence forms end in the same letter for: arrows, Home, End, F1 to F4.
std::optional<InputEvent> letter_key(char final)
{
    switch (final) {
    case 'A':
        return key(KeyCode::up);
    case 'B':
        return key(KeyCode::down);
    case 'C':
        return key(KeyCode::right);
    case 'D':
        return key(KeyCode::left);
    case 'H':
        return key(KeyCode::home);
    case 'F':
        return key(KeyCode::end);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return key(KeyCode::function);
    default:
        return std::nullopt;
    }
}

InputEvent csi_event(std::string_view params, char final)
{
    // Letters are matched without looking at the parameters, so an arrow with modifiers, such as
    // "1;5" and 'C', is reported as the plain arrow.
    if (auto k = letter_key(final))
        return *k;
    switch (final) {
    case 'Z':
        return key(KeyCode::back_tab);
    case 'I':
    case 'O':
        return InputEvent{InputEvent::Kind::other, {}}; // focus reports
    case '~':
        switch (first_parameter(params)) {
        case 1:
        case 7:
            return key(KeyCode::home);
        case 2:
            return key(KeyCode::insert);
        case 3:
            return key(KeyCode::delete_key);
        case 4:
        case 8:
            return key(KeyCode::end);
        case 5:
            return key(KeyCode::page_up);
        case 6:
            return key(KeyCode::page_down);
        case 200:
        case 201:
            return InputEvent{InputEvent::Kind::other, {}}; // paste markers
        default:
            return key(KeyCode::function);
        }
    default:
        return {};
    }
}

InputEvent ss3_event(char final)
{
    if (auto k = letter_key(final))
        return *k;
    if (final == 'M')
        return key(KeyCode::enter); // keypad Enter in application mode
    return {};
}

} // namespace

// The second byte picks the form: '[' and 'O' open key sequences, a second Esc ends the first, and
// anything else is Alt with a key. Pass more as false only when no further bytes are expected.
Decoded decode_input(std::string_view input, bool more)
{
    if (input.empty())
        return INCOMPLETE;
    if (static_cast<unsigned char>(input[0]) != ESC)
        return decode_plain(input, 0, more);
    if (input.size() == 1)
        return more ? INCOMPLETE : done(key(KeyCode::escape), 1);

    const char second = input[1];
    if (second == '[') {
        // Without a continuation this is Alt and '[', not a sequence.
        if (input.size() == 2)
            return more ? INCOMPLETE : done(key(KeyCode::character, U'['), 2);
        if (input[2] == 'M') {
            // Legacy mouse report: three more bytes follow.
            if (input.size() < 6)
                return more ? INCOMPLETE : done({InputEvent::Kind::other, {}}, input.size());
            return done({InputEvent::Kind::other, {}}, 6);
        }
        // Looks for the final byte. In ESC [ 5 ~ it is found at index 3, the parameters are "5",
        // and four bytes are used for Page Up.
        for (std::size_t i = 2; i < input.size(); ++i) {
            const auto c = static_cast<unsigned char>(input[i]);
            if (c >= 0x40 && c <= 0x7E) {
                if (input[2] == '<') // SGR mouse report
                    return done({InputEvent::Kind::other, {}}, i + 1);
                return done(csi_event(input.substr(2, i - 2), static_cast<char>(c)), i + 1);
            }
            // The offending byte is not consumed. If it is an Esc, it can still start a sequence
            // of its own.
            if (c < 0x20 || c > 0x3F) // not a parameter or intermediate byte: a broken sequence
                return done({}, i);
        }
        return more ? INCOMPLETE : done({}, input.size());
    }
    if (second == 'O') {
        if (input.size() == 2)
            return more ? INCOMPLETE : done(key(KeyCode::character, U'O'), 2);
        return done(ss3_event(input[2]), 3);
    }
    // Only the first Esc is used, as the second may begin a sequence.
    if (static_cast<unsigned char>(second) == ESC)
        return done(key(KeyCode::escape), 1);
    // Alt and a key: the key itself.
    return decode_plain(input, 1, more);
}

// A negative timeout waits without limit. A hang-up counts as readable too, and the read that
// follows then finds the end of input.
bool KeyReader::wait_readable(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    while (true) {
        int rc = ::poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            throw Error::os(errno);
        return rc > 0;
    }
}

// Makes one successful read and keeps what it got; callers wait for readiness first, so it
// normally doesn't block.
void KeyReader::read_available()
{
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error::os(errno);
        // Has to throw: poll keeps reporting a closed input as ready, so returning here would make
        // next spin.
        if (n == 0)
            throw Error("end of input");
        pending_.append(buf, static_cast<std::size_t>(n));
        return;
    }
}

// Bytes already read are invisible to poll, so pending_ is checked first.
bool KeyReader::input_pending() { return !pending_.empty() || wait_readable(0); }

std::optional<InputEvent> KeyReader::next(int timeout_ms)
{
    while (true) {
        if (pending_.empty()) {
            if (!wait_readable(timeout_ms))
                return std::nullopt;
            read_available();
        }
        Decoded d = decode_input(pending_, true);
        if (d.used == 0) {
            if (static_cast<unsigned char>(pending_.front()) == ESC) {
                // Esc may begin a key sequence whose rest is on its way; when nothing more comes
                // soon, what is there is taken as it stands (a lone Esc is Esc).
                if (wait_readable(ESCAPE_WAIT_MS)) {
                    read_available();
                    continue;
                }
                // With more false the decoder always uses something, so the erase below makes
                // progress.
                d = decode_input(pending_, false);
            } else {
                // A character split across reads: its rest is on the way.
                if (!wait_readable(timeout_ms))
                    return std::nullopt;
                // If the wait above times out instead, the partial character stays in pending_ for
                // a later call to finish.
                read_available();
                continue;
            }
        }
        pending_.erase(0, d.used);
        return d.event;
    }
}

} // namespace zerun_server::tools::terminal
