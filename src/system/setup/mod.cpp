/*
 * Maps the operator's text to a section, builds the four section runners and awaits those the
 * chosen plan names, in order. The one-argument run_setup supplies the real runners and hands over
 * to the longer overload, where the privilege check comes before any runner is called. Failures
 * travel as exceptions straight through the loop, since nothing here catches them.
 */
#include "system/setup/mod.hpp"

#include <utility>
#include <vector>

#include "manager/credentials.hpp"
#include "manager/downloader/download.hpp"
#include "manager/downloader/url.hpp"
#include "manager/updater/orchestration.hpp"
#include "manager/updater/packaged.hpp"
#include "system/setup/bootstrap.hpp"
#include "system/setup/config/mod.hpp"
#include "system/setup/network/config.hpp"
#include "system/setup/packages/section.hpp"
#include "tools/privilege.hpp"

namespace zerun_server::system::setup {

SetupSection setup_section_from(const std::optional<std::string>& text)
{
    if (!text)
        return SetupSection::All;
    if (*text == "network")
        return SetupSection::Network;
    if (*text == "packages")
        return SetupSection::Packages;
    if (*text == "config")
        return SetupSection::Config;
    return SetupSection::All;
}

namespace {

// Bundles the manager's functions as callbacks for the configuration section. Filling the struct
// starts no download or update; that work begins when a callback is called.
config::assets::AssetServices manager_services()
{
    config::assets::AssetServices s;
    s.credentials_available = [](std::string_view entry) { return manager::credentials::credentials_available(entry); };
    s.download_file_with_login = [](std::string address, std::string target) {
        return manager::downloader::download::download_file_with_login(std::move(address), std::move(target),
                                                                       std::nullopt);
    };
    s.sync_packaged_assets = [](bool quiet) { return manager::updater::packaged::sync_packaged_assets(quiet); };
    s.run_update = [](bool quiet) { return manager::updater::run_update(quiet); };
    s.manager_base_url = std::string(manager::downloader::MANAGER_BASE_URL);
    return s;
}

} // namespace

SetupSections default_sections()
{
    SetupSections s;
    // Each lambda builds what its section needs, such as the network dialogs or the manager
    // callbacks, when it is called, so a section left out of the plan sets up nothing.
    s.bootstrap = [] { return run_bootstrap(); };
    s.network = [] { return network::config::configure_network(network::config::terminal_dialogs()); };
    s.packages = [] { return packages::run_packages_section(); };
    s.config = [] { return config::run_config_section(config::default_config_section(manager_services())); };
    return s;
}

runtime::Task<void> run_setup(SetupSection section) { co_await run_setup(section, default_sections()); }

runtime::Task<void> run_setup(SetupSection section, SetupSections sections, uid_t euid)
{
    tools::privilege::ensure_root(euid);
    // The pointers refer into the sections parameter, which is taken by value and so lives in the
    // coroutine frame across every co_await below.
    std::vector<const std::function<runtime::Task<void>()>*> plan;
    switch (section) {
    case SetupSection::All:
        plan = {&sections.bootstrap, &sections.network, &sections.packages, &sections.config};
        break;
    case SetupSection::Network:
        plan = {&sections.network};
        break;
    case SetupSection::Packages:
        plan = {&sections.bootstrap, &sections.packages};
        break;
    case SetupSection::Config:
        plan = {&sections.config};
        break;
    }
    for (const auto* run : plan)
        co_await (*run)();
}

} // namespace zerun_server::system::setup
