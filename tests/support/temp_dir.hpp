#pragma once
// A directory of its own under /tmp for one test, removed with everything in it afterwards. It is
// readable by everyone, so unprivileged children of a test can reach what the test puts there.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zerun_test {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/zerun-test-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            std::abort();
        path_ = tmpl;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace zerun_test
