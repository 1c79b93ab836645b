/*
 * Sends one log entry as JSON to the service socket and turns the answer into success or an error.
 * run_log_command builds the request, awaits the POST and leaves the verdict to judge_log_answer,
 * so the confirmation is printed only when that returns without throwing.
 */
#include "cli/log_command.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "error.hpp"
#include "service/api/records.hpp"
#include "tools/text.hpp"

namespace zerun_server::cli::log_command {

namespace api = service::api;

void judge_log_answer(const uds::UdsAnswer& answer)
{
    if (answer.status < 200 || answer.status > 299)
        throw Error(fmt::format("API Error {} {}: {}", answer.status, uds::status_reason(answer.status),
                                tools::text::from_utf8_lossy(answer.body)));
    api::ApiResponse<api::LogEntryStatus> decoded;
    try {
        decoded = api::decode_log_response(answer.body);
    } catch (const Error& e) {
        throw e.context("Decoding service response failed");
    }
    // A 2xx answer can still carry a refusal: success must be set, data present and recorded true.
    // When success is not set, the service's own message becomes the error if there is one.
    if (decoded.success) {
        if (!decoded.data)
            throw Error("Log response missing data");
        if (!decoded.data->recorded)
            throw Error("Failed to record log entry");
        return;
    }
    if (decoded.message)
        throw Error(*decoded.message);
    throw Error("Failed to record log entry.");
}

runtime::Task<void> run_log_command(LogArgs args, std::string socket_path, uds::UdsBudgets budgets)
{
    api::LogEntryRequest request{args.level, args.caller.value_or("cli"), args.message};
    std::string json;
    try {
        json = api::to_json(request);
    } catch (const std::exception& e) {
        throw Error(e.what()).context("Payload serialization failed");
    }
    uds::UdsAnswer answer = co_await uds::post_json(std::move(socket_path), "/log", std::move(json), budgets);
    judge_log_answer(answer);
    fmt::print("Log entry recorded for {} ({})\n", request.caller, request.level);
    std::fflush(stdout);
}

} // namespace zerun_server::cli::log_command
