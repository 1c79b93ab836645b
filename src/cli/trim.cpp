/*
 * Carries out a trim request in a fixed order, with the arguments, the limits and the write
 * permission checked first, so a refusal by any check throws before trim_file is reached.
 */
#include "cli/trim.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/validation.hpp"
#include "error.hpp"
#include "tools/files/trim.hpp"

namespace zerun_server::cli::trim {

runtime::Task<void> run_trim(const ArgMatches& args)
{
    std::string file = dispatch::required_arg(args, "file");
    std::uint64_t lines = args.get_u64("lines").value_or(TRIM_DEFAULT_LINES);
    validation::validate_trim_request(file, lines);
    try {
        validation::ensure_writable_file(file);
    } catch (const Error& e) {
        throw e.context("You need write permission on the file to trim it");
    }
    co_await tools::files::trim::trim_file(file, lines);
    // The number printed is the limit asked for, or the default, not a count of lines kept.
    fmt::print("Trim completed for {} with {} lines\n", file, lines);
    std::fflush(stdout);
}

} // namespace zerun_server::cli::trim
