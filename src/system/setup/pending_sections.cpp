// Placeholder for the bootstrap section until its branch lands; this file goes away with the
// merge.
#include "error.hpp"
#include "system/setup/bootstrap.hpp"

namespace zerun_server::system::setup {

runtime::Task<void> run_bootstrap()
{
    throw Error("The bootstrap section is not part of this build yet");
    co_return;
}

} // namespace zerun_server::system::setup
