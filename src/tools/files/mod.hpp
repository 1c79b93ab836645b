#pragma once
// The safe file operations in one include: walks that never follow a symbolic link, atomic
// replacement, directory creation, temporary paths, lock files and trimming. The names are
// available in zerun_server::tools::files.

#include "tools/files/dirs.hpp"
#include "tools/files/io.hpp"
#include "tools/files/lock.hpp"
#include "tools/files/temp.hpp"
#include "tools/files/trim.hpp"
