#pragma once
// Path text as the file operations see it: split at "/", empty and "." parts dropped, ".." kept
// (and refused by the operations), absolute when the text begins with "/".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerun_server::tools::files::path {

struct Components {
    bool absolute = false;
    std::vector<std::string_view> parts; // views into the path text
};

Components split(std::string_view path);

// The path without its last component: /etc/zerun for /etc/zerun/config.yml, "/" for /etc, the
// empty relative path for config.yml. "/" and the empty path have none.
std::optional<std::string> parent(std::string_view path);

// The last component when it is an ordinary name (not ".."); none for "", "/" and "x/..".
std::optional<std::string_view> final_name(std::string_view path);

// Whether path is dir or lies below it, compared component by component (/srv/zerun/scriptsX is
// not within /srv/zerun/scripts); an absolute path is never within a relative dir or the reverse.
bool within(std::string_view path, std::string_view dir);

// dir joined with name: "name" when dir is empty, no doubled "/".
std::string join(std::string_view dir, std::string_view name);

} // namespace zerun_server::tools::files::path
