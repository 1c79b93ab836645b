/*
 * Turns a nonzero effective user id into a thrown Error carrying ROOT_REQUIRED.
 */
#include "tools/privilege.hpp"

#include <string>

#include "error.hpp"

namespace zerun_server::tools::privilege {

void ensure_root(uid_t euid)
{
    if (euid != 0)
        throw Error(std::string(ROOT_REQUIRED));
}

} // namespace zerun_server::tools::privilege
