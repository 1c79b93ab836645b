// The packages section's parts that need no terminal, for real inside the sandbox: the Debian
// version read from /etc/os-release, the probes with the real dpkg-query (and a failing one in its
// place), and the speed-test script's deployment, from the packaged copy and, with the stored
// login, from the fake management server under the build's own management address (its host name
// mapped to 127.0.0.1 and the test CA the trust store, both in the sandbox's /etc).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "manager/credentials.hpp"
#include "manager/downloader/url.hpp"
#include "runtime.hpp"
#include "support/capture.hpp"
#include "support/fake_manager.hpp"
#include "support/helpers.hpp"
#include "support/sandbox.hpp"
#include "support/tls_server.hpp"
#include "system/setup/config/scripted_dialogs.hpp"
#include "system/setup/packages/section.hpp"
#include "system/setup/packages/speedtest.hpp"
#include "tools/encryption.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup::packages;
using zerun_server::log::Level;
using zerun_test::read_file;
using zerun_test::write_file;

namespace {

const std::string S = "/run/sandbox/";
const std::string DEBIAN_TARGET = "zerun_server::system::setup::packages::debian";

void write_status(const std::string& installed)
{
    std::string status;
    std::size_t start = 0;
    while (start < installed.size()) {
        std::size_t end = installed.find(' ', start);
        if (end == std::string::npos)
            end = installed.size();
        status += "Package: " + installed.substr(start, end - start) +
                  "\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1\nMaintainer: t <t@example.org>\n"
                  "Description: x\n\n";
        start = end + 1;
    }
    write_file("/var/lib/dpkg/status", status);
}

std::string error_text(runtime::Task<void> task)
{
    try {
        runtime::block_on(std::move(task));
    } catch (const Error& e) {
        return zerun_test::error_chain_text(e);
    }
    return "";
}

unsigned mode_of(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A managed host (fixed machine identity, group zerun for the credentials file) whose downloads
// go straight to the fake management server.
void managed_host()
{
    ASSERT_EQ(std::system(zerun_test::MANAGED_HOST_SETUP), 0);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
}

} // namespace

ZERUN_SANDBOX_TEST(PackagesSectionSandbox, VersionAndProbes, .overlay_usr = true)
{
    {
        struct Case {
            std::optional<std::string> os_release; // none: no file
            std::optional<std::uint8_t> version;
            std::string warning;
        };
        const std::vector<Case> cases = {
            {std::nullopt, std::nullopt, "Failed to read /etc/os-release to detect Debian version: "},
            {"ID=debian\nPRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n", std::nullopt,
             "Unable to parse Debian version from /etc/os-release"},
            {"ID=debian\nVERSION_ID=\"13\"\n", 13, ""},
        };
        for (const Case& c : cases) {
            std::filesystem::remove("/etc/os-release");
            if (c.os_release)
                write_file("/etc/os-release", *c.os_release);
            zerun_test::LogCapture log;
            EXPECT_EQ(runtime::block_on(detect_debian_version()), c.version);
            std::string warned;
            for (const auto& r : log->records())
                if (r.level == Level::warn && r.target == DEBIAN_TARGET)
                    warned += r.message;
            if (c.warning.empty())
                EXPECT_EQ(warned, "");
            else
                EXPECT_TRUE(warned.starts_with(c.warning)) << warned;
        }
    }
    {
        // The real dpkg-query against the fixture, in catalogue order.
        write_status("bc zstd");
        const std::vector<PackageItem> items = runtime::block_on(probe_installed(offered_packages(13)));
        ASSERT_EQ(items.size(), PACKAGE_CATALOG.size() - 1);
        for (const PackageItem& item : items)
            EXPECT_EQ(item.installed, item.spec.name == "bc" || item.spec.name == "zstd") << item.spec.name;
    }
    {
        // A probe that fails ends the section there, before the checklist (which, without a
        // terminal here, would fail with "enable raw mode"); the probes ran one after another.
        write_file(S + "bin/dpkg-query",
                   "#!/bin/bash\necho \"${!#}\" >> /run/sandbox/probed\n"
                   "[ \"${!#}\" = bzip2 ] && { echo 'dpkg-query: error: database is locked' >&2; exit 2; }\n"
                   "echo 'dpkg-query: no packages found matching x' >&2; exit 1\n",
                   0755);
        EXPECT_EQ(error_text(run_packages_section()),
                  "dpkg-query failed for bzip2: dpkg-query: error: database is locked\n");
        EXPECT_EQ(read_file(S + "probed"), "bash-completion\nbc\nbzip2\n");
        std::filesystem::remove(S + "bin/dpkg-query");
    }
}

ZERUN_SANDBOX_TEST(PackagesSectionSandbox, SpeedtestScript, .overlay_usr = true)
{
    const std::string script(speedtest::SCRIPT_PATH);
    {
        // Without the package nothing is deployed.
        write_status("bc");
        zerun_test::LogCapture log;
        runtime::block_on(speedtest::deploy_speedtest_script());
        EXPECT_TRUE(log->contains(Level::info, speedtest::LOG_TARGET,
                                  "Skipping speedtest.sh deployment because speedtest package is not installed."));
        EXPECT_FALSE(std::filesystem::exists("/srv/zerun/scripts"));
    }
    write_status("speedtest");
    {
        // No stored login and no packaged copy: the packaged installation's warning, and the
        // deployment still counts as done.
        zerun_test::LogCapture log;
        runtime::block_on(speedtest::deploy_speedtest_script());
        EXPECT_TRUE(log->contains_text("Packaged asset missing: /usr/share/zerun/assets/scripts/speedtest.sh"));
        EXPECT_TRUE(log->contains(Level::info, speedtest::LOG_TARGET,
                                  "Deployed /srv/zerun/scripts/speedtest.sh for Speedtest diagnostics."));
        EXPECT_TRUE(std::filesystem::is_directory("/srv/zerun/scripts"));
        EXPECT_FALSE(std::filesystem::exists(script));
    }
    {
        // The packaged copy, with the mode of its header.
        write_file(std::string(speedtest::PACKAGED_SCRIPT), "#!/bin/sh\n#Version: 2.0\n# Power: [0750]\necho hi\n");
        runtime::block_on(speedtest::deploy_speedtest_script());
        EXPECT_EQ(read_file(script), "#!/bin/sh\n#Version: 2.0\n# Power: [0750]\necho hi\n");
        struct stat st{};
        ASSERT_EQ(::stat(script.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    {
        // The scripts directory cannot be made.
        std::filesystem::remove_all("/srv/zerun");
        write_file("/srv/zerun", "not a directory");
        const std::string text = error_text(speedtest::deploy_speedtest_script());
        EXPECT_TRUE(text.starts_with("Failed to create scripts directory at /srv/zerun/scripts / ")) << text;
        std::filesystem::remove("/srv/zerun");
    }
}

ZERUN_SANDBOX_TEST(PackagesSectionSandbox, SpeedtestScriptWithStoredLogin, .overlay_usr = true, .prepare = managed_host)
{
    const std::string host = manager::downloader::manager_host();
    zerun_test::TestPki pki{{host}};
    zerun_test::FakeManager server{pki.cert(), pki.key(), {443}};
    ASSERT_EQ(std::system(("rm -f /etc/ssl/certs/ca-certificates.crt /etc/hosts && cp " + pki.ca() +
                           " /etc/ssl/certs/ca-certificates.crt && printf '127.0.0.1 localhost " + host +
                           "\\n' > /etc/hosts")
                              .c_str()),
              0);
    const std::string user = "operator";
    const std::string password = "pass w\xc3\xb6rd";
    manager::credentials::set_credentials(speedtest::MANAGER_LOGIN_ENTRY, user, password);
    write_status("speedtest");
    // The packaged copy is there too: with the login it must not be what lands.
    write_file(std::string(speedtest::PACKAGED_SCRIPT), "#!/bin/sh\n#Version: 1.0\n# Power: [0755]\necho packaged\n");

    const std::string path(speedtest::SCRIPT_REMOTE_PATH);
    const std::string address = std::string(manager::downloader::MANAGER_BASE_URL) + path;
    const std::string script(speedtest::SCRIPT_PATH);
    const std::string remote = "#!/bin/sh\n#Version: 3.1\necho from the manager\n";
    {
        server.publish(path, remote);
        zerun_test::LogCapture log;
        runtime::block_on(speedtest::deploy_speedtest_script());
        EXPECT_EQ(server.requests(),
                  (std::vector<zerun_test::ManagerRequest>{
                      {443, "GET", path, host, "Basic " + tools::encryption::base64_encode(user + ":" + password)}}));
        EXPECT_EQ(read_file(script), remote);
        EXPECT_EQ(mode_of(script), 0700u);
        EXPECT_TRUE(log->contains(Level::info, speedtest::LOG_TARGET,
                                  "Deployed /srv/zerun/scripts/speedtest.sh for Speedtest diagnostics."));
    }
    {
        // A refused download leaves the deployed script as it was, mode included, and nothing of
        // the attempt beside it.
        struct Case {
            int status;
            std::string reason;
        };
        const std::vector<Case> cases = {{404, "Not Found"}, {401, "Unauthorized"}};
        for (const Case& c : cases) {
            server.reset();
            server.refuse(path, c.status, c.reason);
            zerun_test::LogCapture log;
            EXPECT_EQ(error_text(speedtest::deploy_speedtest_script()),
                      "Failed to download Speedtest helper script from " + address + " / Failed to download file from " +
                          address + " with status " + std::to_string(c.status) + " " + c.reason)
                << c.status;
            EXPECT_EQ(server.requests().size(), 1u) << c.status;
            EXPECT_EQ(read_file(script), remote) << c.status;
            EXPECT_EQ(mode_of(script), 0700u) << c.status;
            EXPECT_EQ(entries(std::string(speedtest::SCRIPTS_DIR)), std::vector<std::string>{"speedtest.sh"}) << c.status;
            EXPECT_FALSE(log->contains_text("Deployed /srv/zerun/scripts/speedtest.sh")) << c.status;
        }
    }
}
