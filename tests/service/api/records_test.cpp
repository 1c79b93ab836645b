/*
 * Pins down the JSON form of the log API in both directions. Responses and requests are written by
 * to_json and compared byte for byte, so key order, spacing and explicit nulls all count. Request
 * bodies go through extract_log_entry_json, whose JsonBodyError separates text that is not JSON
 * (syntax) from valid JSON of the wrong shape (data) and names the offending key or index.
 * Responses are read by decode_log_response, which reports bad input as a plain Error.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/api/records.hpp"

using namespace zerun_server::service::api;

TEST(Records, WrittenCompactWithKeysInOrder)
{
    EXPECT_EQ(to_json(ApiResponse<LogEntryStatus>{true, std::nullopt, LogEntryStatus{true}}),
              R"({"success":true,"message":null,"data":{"recorded":true}})");
    EXPECT_EQ(to_json(ApiResponse<LogEntryStatus>{false, "disk full", std::nullopt}),
              R"({"success":false,"message":"disk full","data":null})");
    EXPECT_EQ(to_json(LogEntryRequest{"warning", "cli", "a \"quoted\"\nline"}),
              R"({"level":"warning","caller":"cli","message":"a \"quoted\"\nline"})");
}

TEST(Records, ExtractAcceptsObjectAndArrayForms)
{
    struct Case {
        std::string body;
        LogEntryRequest want;
    };
    const Case cases[] = {
        {R"({"level":"error","caller":"backup","message":"disk full"})", {"error", "backup", "disk full"}},
        {" \n{\"message\":\"m\",\"caller\":\"c\",\"level\":\"l\"}\r\n\t", {"l", "c", "m"}},
        {R"({"level":"","caller":"","message":"","extra":{"deep":[1,{"x":null}]},"level2":5})", {"", "", ""}},
        {R"(["warning","cron","nightly run"])", {"warning", "cron", "nightly run"}},
        {R"({"level":"\u00e9\ud83d\ude00","caller":"c","message":"m"})", {"\xc3\xa9\xf0\x9f\x98\x80", "c", "m"}},
        // A duplicate of a key that is not read is as harmless as the key itself.
        {R"({"x":1,"x":2,"level":"a","caller":"b","message":"c"})", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        LogEntryRequest got = extract_log_entry_json(c.body);
        EXPECT_EQ(got.level, c.want.level);
        EXPECT_EQ(got.caller, c.want.caller);
        EXPECT_EQ(got.message, c.want.message);
    }
}

TEST(Records, ExtractRejectsSyntaxAndShapeApart)
{
    using K = JsonBodyError::Kind;
    struct Case {
        std::string body;
        K kind;
        std::string path; // the key the message must name
    };
    // Syntax cases include trailing text after a complete object, a raw ff byte, which UTF-8 never
    // contains, and a high surrogate without its partner. Data cases cover missing, null, mistyped
    // and repeated keys, arrays of any length but three, and top-level scalars. An element of the
    // array form is named by its zero-based index, so the 2 in ["a",2,"c"] is reported at "[1]".
    const Case cases[] = {
        {"", K::syntax, ""},
        {"{", K::syntax, ""},
        {R"({"level":"a","caller":"b","message":"c"} x)", K::syntax, ""},
        {R"({"level":"a","caller":"b","message":"c"}{})", K::syntax, ""},
        {"{\"level\":\"\xff\",\"caller\":\"b\",\"message\":\"c\"}", K::syntax, ""},
        {R"({"level":"\ud800","caller":"b","message":"c"})", K::syntax, ""},
        {R"({'level':'a'})", K::syntax, ""},
        // A shape error early does not hide text that is not JSON later on.
        {R"({"level":5,"caller":"b",)", K::syntax, ""},
        {R"({"level":"a","caller":"b"})", K::data, "message"},
        {R"({"level":"a","caller":5,"message":"c"})", K::data, "caller"},
        {R"({"level":null,"caller":"b","message":"c"})", K::data, "level"},
        {R"({"level":["a"],"caller":"b","message":"c"})", K::data, "level"},
        {R"({"level":"a","level":"b","caller":"c","message":"d"})", K::data, "level"},
        {R"(["a","b"])", K::data, ""},
        {R"(["a","b","c","d"])", K::data, ""},
        {R"(["a",2,"c"])", K::data, "[1]"},
        {R"("just text")", K::data, ""},
        {"null", K::data, ""},
        {"42", K::data, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            extract_log_entry_json(c.body);
            ADD_FAILURE() << "accepted";
        } catch (const JsonBodyError& e) {
            EXPECT_EQ(e.body_kind(), c.kind) << e.message();
            EXPECT_EQ(e.path(), c.path) << e.message();
            // An empty path means that no single key is at fault, so there is no name to look for
            // in the message.
            if (!c.path.empty()) {
                EXPECT_NE(e.message().find(c.path), std::string::npos) << e.message();
            }
        }
    }
    try {
        extract_log_entry_json(R"({"level":"a","caller":"b"})");
    } catch (const JsonBodyError& e) {
        EXPECT_EQ(e.message(), "message: missing field `message`");
    }
}

TEST(Records, NestingIsBoundedEvenInIgnoredKeys)
{
    // The object itself counts as the first level, hence depth - 1 brackets: nested(3) ends in
    // "x":[[]]} and is three levels deep. The nesting sits under a key that is not read, so the
    // limit must also hold while a value is being skipped.
    auto nested = [](std::size_t depth) {
        return R"({"level":"a","caller":"b","message":"c","x":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    EXPECT_NO_THROW(extract_log_entry_json(nested(JSON_MAX_DEPTH)));
    try {
        // One level past the limit is reported as syntax, although the text is well-formed JSON.
        extract_log_entry_json(nested(JSON_MAX_DEPTH + 1));
        ADD_FAILURE() << "accepted";
    } catch (const JsonBodyError& e) {
        EXPECT_EQ(e.body_kind(), JsonBodyError::Kind::syntax);
    }
    // A body of nothing but open brackets ends quickly as unreadable.
    EXPECT_THROW(extract_log_entry_json(std::string(2 * 1024 * 1024, '[')), JsonBodyError);
}

TEST(Records, DecodeLogResponse)
{
    auto ok = decode_log_response(R"({"success":true,"message":null,"data":{"recorded":true},"extra":1})");
    EXPECT_TRUE(ok.success);
    EXPECT_FALSE(ok.message);
    // Fatal on purpose: the next line dereferences the optional.
    ASSERT_TRUE(ok.data);
    EXPECT_TRUE(ok.data->recorded);

    // Both optional parts may be left out: here "data" is absent rather than null and still reads
    // as empty.
    auto refused = decode_log_response(R"({"success":false,"message":"disk full"})");
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message.value_or(""), "disk full");
    EXPECT_FALSE(refused.data);

    // Only "success" is required, but whatever is present must have the right type: "yes" and 1 do
    // not pass as booleans, and a "data" object without "recorded" is refused.
    for (const char* bad : {"", "not json", "[]", R"({"message":"x"})", R"({"success":"yes"})",
                            R"({"success":true,"data":{}})", R"({"success":true,"data":{"recorded":1}})",
                            R"({"success":true,"message":5})", R"({"success":true,"data":[]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decode_log_response(bad), zerun_server::Error);
    }
}
