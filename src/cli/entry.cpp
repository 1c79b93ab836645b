#include "cli/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "error.hpp"
#include "runtime.hpp"

namespace zerun_server::cli {

int main_entry(int argc, char** argv)
{
    // Writing to a closed pipe or socket must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Interim entry until the command tree lands: version and help only.
    if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
        fmt::print("zerun-server {}\n", ZERUN_VERSION);
        return 0;
    }
    const char* help = "Zerun-Server management software\n\nUsage: zerun-server [OPTIONS] <COMMAND>\n";
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        fmt::print("{}", help);
        return 0;
    }
    fmt::print(stderr, "{}", help);
    return 2;
}

} // namespace zerun_server::cli
