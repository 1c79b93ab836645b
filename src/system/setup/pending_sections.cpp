// Placeholders for the bootstrap and packages sections until their branches land; this file goes
// away with the merge.
#include "error.hpp"
#include "system/setup/bootstrap.hpp"
#include "system/setup/packages/section.hpp"

namespace zerun_server::system::setup {

runtime::Task<void> run_bootstrap()
{
    throw Error("The bootstrap section is not part of this build yet");
    co_return;
}

} // namespace zerun_server::system::setup

namespace zerun_server::system::setup::packages {

runtime::Task<void> run_packages_section()
{
    throw Error("The packages section is not part of this build yet");
    co_return;
}

} // namespace zerun_server::system::setup::packages
