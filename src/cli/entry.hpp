#pragma once

namespace zerun_server::cli {

// The process entry: builds the runtime, runs the main body and gives the exit status.
int main_entry(int argc, char** argv);

} // namespace zerun_server::cli
