/*
 * Works on path text alone and never asks the file system, so links are not resolved and ".." is
 * compared like a name. Everything but join goes through split, whose parts are views: they are
 * valid only while the caller's text lives.
 */
#include "tools/files/path.hpp"

namespace zerun_server::tools::files::path {

Components split(std::string_view path)
{
    Components c;
    c.absolute = !path.empty() && path.front() == '/';
    std::size_t pos = 0;
    // The "<=" admits the empty rest after a trailing slash: for "a/" pos becomes 2, the size, and
    // the empty part found there is dropped.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".")
            c.parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        pos = slash + 1;
    }
    return c;
}

std::optional<std::string> parent(std::string_view path)
{
    Components c = split(path);
    if (c.parts.empty())
        return std::nullopt;
    // Keep the caller's own text up to the end of the component before the last one.
    if (c.parts.size() == 1)
        return std::string(c.absolute ? "/" : "");
    std::string_view before = c.parts[c.parts.size() - 2];
    // The subtraction is valid because before points into path. In "/etc//zerun/config.yml" it is
    // "zerun" at offset 6, so end is 11 and the result "/etc//zerun".
    std::size_t end = static_cast<std::size_t>(before.data() - path.data()) + before.size();
    return std::string(path.substr(0, end));
}

std::optional<std::string_view> final_name(std::string_view path)
{
    Components c = split(path);
    if (c.parts.empty() || c.parts.back() == "..")
        return std::nullopt;
    return c.parts.back();
}

bool within(std::string_view path, std::string_view dir)
{
    Components p = split(path);
    Components d = split(dir);
    // The size test also keeps p.parts[i] in range in the loop.
    if (p.absolute != d.absolute || p.parts.size() < d.parts.size())
        return false;
    for (std::size_t i = 0; i < d.parts.size(); ++i) {
        if (p.parts[i] != d.parts[i])
            return false;
    }
    return true;
}

std::string join(std::string_view dir, std::string_view name)
{
    std::string out(dir);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
    return out;
}

bool same(std::string_view a, std::string_view b)
{
    Components ca = split(a), cb = split(b);
    return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

bool is_strictly_below(std::string_view path, std::string_view dir)
{
    Components p = split(path), d = split(dir);
    // Here equal sizes fail as well: "/a/b" against "/a" compares 2 with 1 and goes on, "/a"
    // against itself stops.
    if (p.absolute != d.absolute || p.parts.size() <= d.parts.size())
        return false;
    for (std::size_t i = 0; i < d.parts.size(); ++i)
        if (p.parts[i] != d.parts[i])
            return false;
    return true;
}

} // namespace zerun_server::tools::files::path
