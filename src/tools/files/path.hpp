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

// Two paths naming the same place, compared component by component ("a//b/" equals "a/b"); an
// absolute path never equals a relative one.
bool same(std::string_view a, std::string_view b);

// Whether path lies strictly below dir, compared component by component: dir's components lead,
// at least one follows, and both are absolute or both relative.
bool is_strictly_below(std::string_view path, std::string_view dir);

} // namespace zerun_server::tools::files::path
