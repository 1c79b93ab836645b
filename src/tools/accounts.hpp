#pragma once
// Look-ups in the system's user and group databases (through NSS, as every other program sees
// them). Each tells "found", "not found" (none) or a system error (an Error of the errno).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerun_server::tools::accounts {

// The entry of an account: what the setup steps need to put files into its home.
struct Account {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string home;

    bool operator==(const Account&) const = default;
};

struct Group {
    std::string name;
    std::uint32_t gid = 0;
    std::vector<std::string> members;
};

std::optional<Account> find_user(std::string_view name);
std::optional<Group> find_group(std::string_view name);

} // namespace zerun_server::tools::accounts
