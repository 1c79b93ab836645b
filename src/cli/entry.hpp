#pragma once

namespace zerun_server::cli {

// The process entry: parses the command line, runs the main body on the runtime and ends the
// process with its exit status (it does not return).
[[noreturn]] int main_entry(int argc, char** argv);

} // namespace zerun_server::cli
