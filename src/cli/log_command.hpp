#pragma once
// The command `log`: hands one entry to the running service over its socket and confirms it.
// (Named log_command, not log, so that it never hides the logging facade and its header.)

#include <optional>
#include <string>

#include "cli/server.hpp"
#include "cli/uds.hpp"
#include "runtime.hpp"

namespace zerun_server::cli::log_command {

struct LogArgs {
    std::string level; // sent as typed; the service decides what it means
    std::optional<std::string> caller; // "cli" when absent
    std::string message;
};

// The whole exchange; prints "Log entry recorded for {} ({})" (caller, level) on success.
runtime::Task<void> run_log_command(LogArgs args, std::string socket_path = std::string(server::SERVICE_SOCKET_PATH),
                                    uds::UdsBudgets budgets = {});

// Whether the answer confirms the entry; throws the error the command fails with otherwise.
void judge_log_answer(const uds::UdsAnswer& answer);

} // namespace zerun_server::cli::log_command
