#pragma once
// The customer's own scripts the management server keeps up to date where they are present.

#include <array>
#include <string_view>

#include "runtime.hpp"

namespace zerun_server::manager::updater::customer {

inline constexpr std::string_view CUSTOMER_TARGET = "zerun_server::manager::updater::customer";

inline constexpr std::array<std::string_view, 2> CUSTOMER_FILES = {
    "/usr/bin/ack_log",
    "/srv/zerun/scripts/updateUser.sh",
};

runtime::Task<void> update_customer_files(bool quiet);

} // namespace zerun_server::manager::updater::customer

namespace zerun_server::manager::updater {
using customer::update_customer_files;
} // namespace zerun_server::manager::updater
