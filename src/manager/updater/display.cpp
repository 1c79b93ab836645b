#include "manager/updater/display.hpp"

#include <cstdio>
#include <string>

#include "log.hpp"

namespace zerun_server::manager::updater::display {

void print_line(std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    // One write per line, so lines from concurrent callers never interleave; a closed or full
    // standard output is not this caller's failure.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void display_info(bool quiet, std::string_view text)
{
    if (!quiet)
        print_line(text);
    ZLOG_INFO(DISPLAY_TARGET, "{}", text);
}

void display_warning(bool quiet, std::string_view text)
{
    if (!quiet)
        print_line(text);
    ZLOG_WARN(DISPLAY_TARGET, "{}", text);
}

} // namespace zerun_server::manager::updater::display
