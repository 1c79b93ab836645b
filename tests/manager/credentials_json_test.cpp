// The credentials file format: the exact written bytes, and the strict reader.

#include <gtest/gtest.h>

#include <string>

#include "error.hpp"
#include "manager/credentials.hpp"

using namespace zerun_server;
using namespace zerun_server::manager::credentials;

namespace {

// Turns the outcome into one string that a table can compare. Text that parses gives "<parsed>",
// which equals no expected message, so a file accepted by mistake shows up as an ordinary
// mismatch.
std::string parse_error(const std::string& text)
{
    try {
        parse_credentials_json(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "<parsed>";
}

} // namespace

TEST(CredentialsJson, WrittenLayoutIsExact)
{
    CredentialsFile f;
    // The values are in the order username, password, salt, the same order in which the fields are
    // written.
    f.entries["legacy_manager"] = {"AQu1", "AQp1", "c2FsdA=="};
    f.entries["B"] = {"x", "y", "z"};                   // "B" < "a" < "legacy_manager" by byte value
    // A hex escape in C++ takes in every hex digit that follows, so "\x01" ends here only because
    // "/" is not one. Put a letter from a to f there and the byte changes.
    f.entries["a\"\\\n\t\x01/\xc3\xa9"] = {"", "", ""}; // escapes; UTF-8 stays raw, "/" unescaped
    // Compared as a whole, so the two-space indent, the field order and the missing newline after
    // the last brace are all fixed.
    EXPECT_EQ(format_credentials_json(f),
              "{\n"
              "  \"entries\": {\n"
              "    \"B\": {\n"
              "      \"username\": \"x\",\n"
              "      \"password\": \"y\",\n"
              "      \"salt\": \"z\"\n"
              "    },\n"
              "    \"a\\\"\\\\\\n\\t\\u0001/\xc3\xa9\": {\n"
              "      \"username\": \"\",\n"
              "      \"password\": \"\",\n"
              "      \"salt\": \"\"\n"
              "    },\n"
              "    \"legacy_manager\": {\n"
              "      \"username\": \"AQu1\",\n"
              "      \"password\": \"AQp1\",\n"
              "      \"salt\": \"c2FsdA==\"\n"
              "    }\n"
              "  }\n"
              "}");
    // Reading back undoes the escapes, so the awkward name must return byte for byte.
    EXPECT_EQ(parse_credentials_json(format_credentials_json(f)), f);
    // With no entries the inner braces stay together on one line.
    EXPECT_EQ(format_credentials_json({}), "{\n  \"entries\": {}\n}");

    CredentialsFile bad;
    // The byte 0xff occurs nowhere in valid UTF-8, so the name cannot be written raw as other
    // non-ASCII text is.
    bad.entries["\xff"] = {"u", "p", "s"};
    try {
        format_credentials_json(bad);
        // Reached only when nothing was thrown; without it a silent success would pass.
        ADD_FAILURE() << "serialized a name that is not UTF-8";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to serialize credentials");
    }
}

TEST(CredentialsJson, LenientWhereTheFormatAllows)
{
    StoredCredential one{"u", "p", "s"};
    // Stands for the later of two entries with the same name, which is the one that must win.
    StoredCredential two{"u2", "p2", "s2"};
    struct Case {
        std::string text;
        CredentialsFile want;
    };
    // The deepest nesting still accepted; the next test adds one more bracket and expects a
    // refusal.
    std::string deep = std::string(127, '[') + std::string(127, ']'); // with the outer object: 128 levels
    // The rows cover, in order: whitespace around the document, unknown keys of every JSON type
    // with the known fields in another order, a repeated entry name, arrays in place of both kinds
    // of object, an empty entry name, and the greatest depth. In the array form the values count
    // by position: username, password, salt.
    const Case cases[] = {
        {" \n\t{\"entries\":{}}\r\n ", {}},
        {"{\"x\":[1,-2.5e3,true,null,{\"y\":\"\\u00e9\\ud83d\\ude00\"}],\"entries\":{\"a\":{\"salt\":\"s\",\"extra\":{},"
         "\"password\":\"p\",\"username\":\"u\"}}}",
         {{{"a", one}}}},
        {"{\"entries\":{\"a\":{\"username\":\"u\",\"password\":\"p\",\"salt\":\"s\"},"
         "\"a\":{\"username\":\"u2\",\"password\":\"p2\",\"salt\":\"s2\"}}}",
         {{{"a", two}}}},
        {"[{\"a\":[\"u\",\"p\",\"s\"]}]", {{{"a", one}}}},
        {"{\"entries\":{\"\":[\"u\",\"p\",\"s\"]}}", {{{"", one}}}},
        {"{\"entries\":{},\"deep\":" + deep + "}", {}},
    };
    for (const auto& c : cases) {
        // Caught for each row, so one refused text is reported with its message and the remaining
        // rows still run.
        try {
            EXPECT_EQ(parse_credentials_json(c.text), c.want) << c.text;
        } catch (const Error& e) {
            ADD_FAILURE() << c.text << ": " << e.message();
        }
    }
}

TEST(CredentialsJson, MalformedFilesAreRefusedWithLineAndColumn)
{
    // These 40 characters follow the 17 of {"entries":{"a":{ in the row that repeats salt. With
    // the comma that makes 58, so the repeated key opens at column 59, where the duplicate is
    // reported.
    const std::string entry = "\"username\":\"u\",\"password\":\"p\",\"salt\":\"s\"";
    struct Case {
        std::string text;
        // The whole message, position included, so a change in wording or in column counting fails
        // the row.
        std::string error;
    };
    // Columns count from 1, and a newline starts the next line at column 0, as the row with a raw
    // newline in a name shows. A missing field is reported at the closing brace, and username
    // comes first when several are missing: {"entries":{"a":{}}} gives column 18. In the depth row
    // 21 characters precede the brackets. The outer object is level 1, so the 128th bracket would
    // open level 129 and is refused at column 21 + 128 = 149.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `entries` at line 1 column 2"},
        {"{\"other\":1}", "missing field `entries` at line 1 column 11"},
        {"{\"entries\":{},\n\"entries\":{}}", "duplicate field `entries` at line 2 column 1"},
        {"{\"entries\":{\"a\":{}}}", "missing field `username` at line 1 column 18"},
        {"{\"entries\":{\"a\":{\"salt\":\"s\",\"password\":\"p\"}}}", "missing field `username` at line 1 column 43"},
        {"{\"entries\":{\"a\":{\"username\":\"u\",\"salt\":\"s\"}}}", "missing field `password` at line 1 column 43"},
        {"{\"entries\":{\"a\":{\"username\":\"u\",\"password\":\"p\"}}}", "missing field `salt` at line 1 column 47"},
        {"{\"entries\":{\"a\":{" + entry + ",\"salt\":\"t\"}}}", "duplicate field `salt` at line 1 column 59"},
        {"[]", "invalid length 0, expected struct CredentialsFile with 1 element at line 1 column 2"},
        {"[{},{}]", "invalid length 2, expected fewer elements in array at line 1 column 5"},
        {"{\"entries\":{\"a\":[\"u\",\"p\"]}}",
         "invalid length 2, expected struct StoredCredential with 3 elements at line 1 column 25"},
        {"5", "invalid type: integer `5`, expected struct CredentialsFile at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct CredentialsFile at line 1 column 1"},
        {"{\"entries\":[]}", "invalid type: sequence, expected a map at line 1 column 12"},
        {"{\n  \"entries\": {\"a\": true}\n}",
         "invalid type: boolean `true`, expected struct StoredCredential at line 2 column 20"},
        {"{\"entries\":{\"a\":{\"username\":1.5}}}",
         "invalid type: floating point `1.5`, expected a string at line 1 column 29"},
        {"{\"entries\":{\"a\":[\"u\",null,\"s\"]}}", "invalid type: null, expected a string at line 1 column 22"},
        {"{\"entries\":{}} x", "trailing characters at line 1 column 16"},
        {"{\"entries\":{},}", "trailing comma at line 1 column 15"},
        {"{\"entries\":{", "EOF while parsing an object at line 1 column 12"},
        {"{\"entries\":{\"a\":{\"username\":\"u", "EOF while parsing a string at line 1 column 30"},
        {"{\"entries\":{\"a\xff\":[\"u\",\"p\",\"s\"]}}", "invalid unicode code point at line 1 column 15"},
        {"{\"entries\":{\"a\n\":[\"u\",\"p\",\"s\"]}}", "control character (\\u0000-\\u001F) found while parsing a string"
                                                      " at line 2 column 0"},
        {"{\"entries\":{\"\\q\":[\"u\",\"p\",\"s\"]}}", "invalid escape at line 1 column 15"},
        {"{\"entries\":{\"\\udc00\":[\"u\",\"p\",\"s\"]}}", "lone leading surrogate in hex escape at line 1 column 20"},
        {"{\"entries\" {}}", "expected `:` at line 1 column 12"},
        {"{entries:{}}", "key must be a string at line 1 column 2"},
        {"{\"x\":tru,\"entries\":{}}", "expected ident at line 1 column 9"},
        {"{\"x\":01,\"entries\":{}}", "expected `,` or `}` at line 1 column 7"},
        {"{\"entries\":{},\"deep\":" + std::string(128, '[') + std::string(128, ']') + "}",
         "recursion limit exceeded at line 1 column 149"},
    };
    // No try is needed here, since parse_error has already turned the exception into text.
    for (const auto& c : cases)
        EXPECT_EQ(parse_error(c.text), c.error) << c.text;

    // A hostile depth fails at the limit instead of exhausting the stack.
    EXPECT_EQ(parse_error("{\"x\":" + std::string(1000000, '[')), "recursion limit exceeded at line 1 column 133");
}
