/*
 * Runs the shared present-files pass over the customer list under its own title and log target, so
 * absent files are skipped.
 */
#include "manager/updater/customer.hpp"

#include "manager/updater/checkmk.hpp"

namespace zerun_server::manager::updater::customer {

runtime::Task<void> update_customer_files(bool quiet)
{
    co_await checkmk::update_present_files("Check customer files for updates ...", CUSTOMER_FILES.data(),
                                           CUSTOMER_FILES.data() + CUSTOMER_FILES.size(), CUSTOMER_TARGET, quiet);
}

} // namespace zerun_server::manager::updater::customer
