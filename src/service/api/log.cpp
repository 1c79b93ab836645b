// The one route of the service: POST /log.

#include "service/api/mod.hpp"
#include "tools/logger.hpp"

namespace zerun_server::service::api {

ApiAnswer handle_log_entry(const LogEntryRequest& entry)
{
    tools::logger::log_custom_entry(entry.level, entry.caller, entry.message);
    // Recorded means handed to the program log, also when its level filter drops the record.
    // The same bytes for every entry: formed once.
    static const std::string recorded = to_json(ApiResponse<LogEntryStatus>{true, std::nullopt, LogEntryStatus{true}});
    return ApiAnswer{200, "application/json", recorded};
}

Router build_api_router()
{
    Router router;
    router.route("POST", "/log", [](std::string_view body) {
        LogEntryRequest entry;
        try {
            entry = extract_log_entry_json(body);
        } catch (const JsonBodyError& e) {
            return json_rejection(e);
        }
        return handle_log_entry(entry);
    });
    return router;
}

} // namespace zerun_server::service::api
