/*
 * Feeds hand-built service answers to judge_log_answer and checks which error, if any, comes back.
 * A status and body go in as a UdsAnswer; a recorded entry returns quietly, anything else throws
 * an Error whose chain of messages is compared. The helper turns both outcomes into a vector of
 * strings, so one table can hold successes and failures side by side.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/log_command.hpp"
#include "error.hpp"

using zerun_server::Error;
using zerun_server::cli::log_command::judge_log_answer;
using zerun_server::cli::uds::UdsAnswer;

namespace {

// An empty result means that nothing was thrown. Only Error is caught, so an exception of another
// type escapes and fails the test.
std::vector<std::string> judged(unsigned status, std::string body)
{
    try {
        judge_log_answer(UdsAnswer{status, std::move(body)});
    } catch (const Error& e) {
        return e.chain();
    }
    return {};
}

} // namespace

TEST(LogCommand, JudgesEveryAnswer)
{
    struct Case {
        unsigned status;
        std::string body;
        std::vector<std::string> want; // empty: recorded
    };
    const std::vector<Case> cases = {
        {200, R"({"success":true,"message":null,"data":{"recorded":true}})", {}},
        {201, R"({"success":true,"data":{"recorded":true}})", {}},
        {415, "Expected JSON", {"API Error 415 Unsupported Media Type: Expected JSON"}},
        {404, "", {"API Error 404 Not Found: "}},
        {599, "odd \xff", {"API Error 599 <unknown status code>: odd \xef\xbf\xbd"}},
        // A status outside 2xx is never decoded, even with a good body.
        {500, R"({"success":true,"data":{"recorded":true}})",
         {R"(API Error 500 Internal Server Error: {"success":true,"data":{"recorded":true}})"}},
        {200, R"({"success":true,"message":null,"data":null})", {"Log response missing data"}},
        {200, R"({"success":true})", {"Log response missing data"}},
        {200, R"({"success":true,"data":{"recorded":false}})", {"Failed to record log entry"}},
        {200, R"({"success":false,"message":"disk full","data":null})", {"disk full"}},
        {200, R"({"success":false})", {"Failed to record log entry."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(judged(c.status, c.body), c.want);
    }
    // The inner message is only counted, not compared; the outer one alone has a fixed text here.
    auto bad = judged(200, "not json");
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0], "Decoding service response failed");
}
