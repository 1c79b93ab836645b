/*
 * Reads and writes whole files in binary mode, finds the running executable and turns UTC calendar
 * fields into instants. No state is kept between calls.
 */
#include "support/helpers.hpp"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zerun_test {

namespace fs = std::filesystem;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content, std::optional<mode_t> mode)
{
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
    struct stat st {};
    // A failed stat marks the file as new, so only then does the default apply. This has to come
    // before the stream below creates the file, or a new one would look existing.
    if (!mode && ::stat(path.c_str(), &st) != 0)
        mode = 0644;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    if (mode && ::chmod(path.c_str(), *mode) != 0)
        throw std::runtime_error("cannot set the mode of " + path);
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::int64_t utc_seconds(int y, int mo, int d, int h, int mi, int s)
{
    // tm counts years from 1900 and months from 0, and timegm reads the fields as UTC whatever the
    // local zone: 1970, 1, 2 becomes 70, 0, 2 and gives 86400 at midnight.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(::timegm(&tm));
}

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s)
{
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(utc_seconds(y, mo, d, h, mi, s)));
}

} // namespace zerun_test
