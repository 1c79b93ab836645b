#pragma once
// The setup command's sections: which one the operator chose, and the plan that runs them one
// after the other (bootstrap, network, packages, configuration), the first failure ending it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

#include "runtime.hpp"

namespace zerun_server::system::setup {

enum class SetupSection { All, Network, Packages, Config };

// "network", "packages" and "config" (exactly, case-sensitive) choose their section; "all", any
// other text and no text at all choose All.
SetupSection setup_section_from(const std::optional<std::string>& text);

// The sections a plan is made of; default_sections() gives the real ones.
struct SetupSections {
    std::function<runtime::Task<void>()> bootstrap;
    std::function<runtime::Task<void>()> network;
    std::function<runtime::Task<void>()> packages;
    std::function<runtime::Task<void>()> config;
};

// The real sections; the configuration section with the manager's stored login, downloads,
// update run and packaged synchronisation.
SetupSections default_sections();

// Refuses any user but root before anything runs, then runs the section's plan: All runs
// bootstrap, network, packages and configuration; Network the network section; Packages the
// bootstrap and the packages; Config the configuration. A failing section ends the run with its
// error unchanged and no later one starts.
runtime::Task<void> run_setup(SetupSection section);
runtime::Task<void> run_setup(SetupSection section, SetupSections sections, uid_t euid = ::geteuid());

} // namespace zerun_server::system::setup
