/*
 * Turns log entries and service answers into JSON text and back. A posted body goes from
 * extract_log_entry_json through the parser into EntryReader, whose callbacks share a depth
 * counter, three slots and the first shape error; finish() then gives the entry or throws, so it
 * must come after the parse. The answer's decoder instead builds a whole document and checks it
 * member by member. Both writers emit compact text in a fixed key order.
 */
#include "service/api/records.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zerun_server::service::api {

namespace {

using nlohmann::ordered_json;

// The position here is the index into fields_, seen_ and keyed_, the element's place in the array
// form and the order finish() fills the record in, so reordering the names changes all of these
// together.
constexpr std::array<std::string_view, 3> FIELDS = {"level", "caller", "message"};

// Streams over the body once, without building a document: it keeps only the three fields it
// wants, remembers the first shape error and lets the parser go on to the end, so text that is
// not JSON is reported as such even after a shape error.
class EntryReader {
public:
    using json = nlohmann::json;

    // Each callback returns true to let the parser go on, even after a shape error; only too deep
    // nesting and a parse error return false and stop it.
    bool null() { return value("null"); }
    bool boolean(bool b) { return value(b ? "boolean `true`" : "boolean `false`"); }
    bool number_integer(json::number_integer_t v) { return value(fmt::format("integer `{}`", v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(fmt::format("integer `{}`", v)); }
    // Uses the number's source text, so `1.50` is reported as written. An integer too large for 64
    // bits also arrives here.
    bool number_float(json::number_float_t, const json::string_t& s) { return value(fmt::format("floating point `{}`", s)); }
    bool binary(json::binary_t&) { return value("bytes"); }
    bool string(json::string_t& s)
    {
        // Only strings directly inside the top-level container can be fields. A string that is the
        // whole body falls through to value() and is a type error, while one nested deeper is
        // ignored there.
        if (depth_ == 1) {
            if (std::optional<std::size_t> slot = slot_for_value()) {
                fields_[*slot] = std::move(s);
                seen_[*slot] = true;
            }
            return true;
        }
        return value("string");
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k)
    {
        // Keys of nested objects are skipped, so {"x":{"level":1}} neither fills nor duplicates
        // level. Clearing current_ first makes the value of an unknown key go nowhere.
        if (depth_ == 1) {
            current_ = std::nullopt;
            for (std::size_t i = 0; i < FIELDS.size(); ++i) {
                if (k == FIELDS[i]) {
                    if (keyed_[i])
                        data_error(std::string(FIELDS[i]), fmt::format("duplicate field `{}`", FIELDS[i]));
                    keyed_[i] = true;
                    current_ = i;
                }
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex)
    {
        syntax_ = ex.what();
        return false;
    }

    LogEntryRequest finish(bool parsed)
    {
        // Depth is tested first because stopping there leaves syntax_ empty and would otherwise
        // read as "invalid JSON". Syntax comes before shape. Past all three checks every slot
        // holds a string, which is moved out, so call this only once.
        if (too_deep_)
            throw JsonBodyError(JsonBodyError::Kind::syntax, "",
                                fmt::format("nesting deeper than {} levels", JSON_MAX_DEPTH));
        if (!parsed || syntax_)
            throw JsonBodyError(JsonBodyError::Kind::syntax, "", syntax_.value_or("invalid JSON"));
        if (data_)
            throw JsonBodyError(JsonBodyError::Kind::data, data_->first, data_->second);
        return LogEntryRequest{std::move(fields_[0]), std::move(fields_[1]), std::move(fields_[2])};
    }

private:
    enum class Top { none, object, array };

    // The slot a value at depth 1 fills, if any.
    std::optional<std::size_t> slot_for_value()
    {
        // The slot is given out once per key and is empty for an unknown one.
        if (top_ == Top::object)
            return std::exchange(current_, std::nullopt);
        // Every array element is counted, also those past the third, so that close() can report
        // the true length.
        std::size_t index = elements_++;
        if (index < FIELDS.size())
            return index;
        return std::nullopt;
    }

    std::string slot_path(std::size_t slot) const
    {
        // For the second field this gives "caller" in the object form and "[1]" in the array form.
        return top_ == Top::object ? std::string(FIELDS[slot]) : fmt::format("[{}]", slot);
    }

    // A value that is not a string (or a container start, described as such).
    bool value(std::string_view what)
    {
        // Values at depth 2 and below belong to ignored content or to a container already reported
        // at depth 1, so they pass without a check.
        if (depth_ == 0) {
            data_error("", fmt::format("invalid type: {}, expected an object or an array of three strings", what));
        } else if (depth_ == 1) {
            if (std::optional<std::size_t> slot = slot_for_value())
                data_error(slot_path(*slot), fmt::format("invalid type: {}, expected a string", what));
        }
        return true;
    }

    bool open(bool object)
    {
        if (depth_ == 0) {
            top_ = object ? Top::object : Top::array;
        } else {
            // Must run before the depth is raised: the container is itself a value of its parent,
            // so at depth 1 it uses up a slot or an array position and is reported as a wrong
            // type.
            value(object ? "map" : "sequence");
        }
        // 128 open containers are accepted and the 129th is refused.
        if (++depth_ > JSON_MAX_DEPTH) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    bool close()
    {
        // Back at 0 the top-level value is complete, and only now can absent keys or a wrong count
        // be known. For example, ["a","b"] gives "invalid length 2".
        if (--depth_ == 0) {
            if (top_ == Top::object) {
                for (std::size_t i = 0; i < FIELDS.size(); ++i)
                    if (!seen_[i] && !keyed_[i])
                        data_error(std::string(FIELDS[i]), fmt::format("missing field `{}`", FIELDS[i]));
            } else if (elements_ != FIELDS.size()) {
                data_error("", fmt::format("invalid length {}, expected an array of three strings", elements_));
            }
        }
        return true;
    }

    void data_error(std::string path, std::string message)
    {
        // The first error wins: {"level":1} reports the wrong type of level, not the missing
        // caller that close() finds later.
        if (!data_)
            data_.emplace(std::move(path), std::move(message));
    }

    // Number of containers open now; 0 means outside the top-level value, 1 directly inside it.
    std::size_t depth_ = 0;
    Top top_ = Top::none;
    std::optional<std::size_t> current_;
    std::size_t elements_ = 0;
    std::array<std::string, 3> fields_;
    std::array<bool, 3> seen_{};
    // Set as soon as the key is read, whatever its value, so a repeated key is caught even if its
    // first value had the wrong type.
    std::array<bool, 3> keyed_{};
    bool too_deep_ = false;
    std::optional<std::string> syntax_;
    std::optional<std::pair<std::string, std::string>> data_;
};

std::string describe(const nlohmann::json& v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "number";
    }
}

} // namespace

// The base is built before the members, so path and detail are still whole when the message is
// formed and are moved only afterwards.
JsonBodyError::JsonBodyError(Kind kind, std::string path, std::string detail)
    : Error(path.empty() ? detail : fmt::format("{}: {}", path, detail),
            kind == Kind::syntax ? ErrorKind::invalid_input : ErrorKind::invalid_data),
      kind_(kind), path_(std::move(path)), detail_(std::move(detail))
{
}

std::string to_json(const LogEntryRequest& request)
{
    // ordered_json keeps insertion order; the plain json type would sort the keys and put caller
    // first.
    ordered_json j;
    j["level"] = request.level;
    j["caller"] = request.caller;
    j["message"] = request.message;
    // Replacement rather than an exception for text that is not UTF-8: the operator's words
    // still arrive, and the service never sees malformed JSON from us.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json(const ApiResponse<LogEntryStatus>& response)
{
    ordered_json j;
    j["success"] = response.success;
    // Both branches are wrapped because a string and nullptr have no common type. An absent
    // message or data is written as null, not left out.
    j["message"] = response.message ? ordered_json(*response.message) : ordered_json(nullptr);
    if (response.data) {
        ordered_json d;
        d["recorded"] = response.data->recorded;
        j["data"] = std::move(d);
    } else {
        j["data"] = nullptr;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LogEntryRequest extract_log_entry_json(std::string_view body)
{
    // The parser takes a NUL byte for the end of its input, so `{...}\0anything` would pass as
    // the value alone. A raw NUL is never valid JSON (not as white space, not inside a string):
    // the text before it is parsed for the reader's own message, then the NUL is refused.
    const std::size_t nul = body.find('\0');
    // Without a NUL, nul is npos and the whole body is taken. An empty text is a syntax error.
    const std::string_view text = body.substr(0, nul);
    EntryReader reader;
    // The final true makes the parser refuse further text after the value. For `{}` followed by a
    // NUL the parse succeeds, and the check below names byte 3, ahead of any missing field.
    bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                            nlohmann::json::input_format_t::json, true);
    if (parsed && nul != std::string_view::npos)
        throw JsonBodyError(JsonBodyError::Kind::syntax, "",
                            fmt::format("syntax error at byte {}: a NUL character after the JSON value", nul + 1));
    return reader.finish(parsed);
}

ApiResponse<LogEntryStatus> decode_log_response(std::string_view body)
{
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception& e) {
        // Parser exceptions become Error, so callers have one type to catch. The type checks below
        // come before each get() for the same reason.
        throw Error(e.what());
    }
    if (!j.is_object())
        throw Error(fmt::format("invalid type: {}, expected an API response object", describe(j)));
    ApiResponse<LogEntryStatus> out;
    auto success = j.find("success");
    if (success == j.end())
        throw Error("missing field `success`");
    if (!success->is_boolean())
        throw Error(fmt::format("success: invalid type: {}, expected a boolean", describe(*success)));
    out.success = success->get<bool>();
    if (auto m = j.find("message"); m != j.end() && !m->is_null()) {
        if (!m->is_string())
            throw Error(fmt::format("message: invalid type: {}, expected a string", describe(*m)));
        out.message = m->get<std::string>();
    }
    // A null or missing data leaves out.data empty, but an empty object is refused for lacking
    // `recorded`.
    if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
        if (!d->is_object())
            throw Error(fmt::format("data: invalid type: {}, expected a log entry status", describe(*d)));
        auto r = d->find("recorded");
        if (r == d->end())
            throw Error("data: missing field `recorded`");
        if (!r->is_boolean())
            throw Error(fmt::format("data.recorded: invalid type: {}, expected a boolean", describe(*r)));
        out.data = LogEntryStatus{r->get<bool>()};
    }
    return out;
}

} // namespace zerun_server::service::api
