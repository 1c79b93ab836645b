// The section runner: which sections each choice runs and in which order, the first failure ending
// the run, and the root check before anything runs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "system/setup/mod.hpp"

using namespace zerun_server;
using namespace zerun_server::system::setup;

namespace {

// Runs the section runner on four fake sections that only note their names, so a test can compare
// what ran, and in which order, with what its choice should run. A test creates a fresh recorder,
// may name one section to fail, and passes it to the helper below, which turns the run into "ok"
// or the error's message. The effective user id is an argument, so the root check is tested
// without changing the process's own user.
struct Recorder {
    std::vector<std::string> ran;
    std::string failing;

    // The name is taken by value so that the coroutine frame holds its own copy.
    runtime::Task<void> section(std::string name)
    {
        // Noted before the failure is thrown, so a failing section still appears in the list.
        ran.push_back(name);
        if (name == failing)
            throw Error(name + " broke");
        // This makes the function a coroutine, so the throw above reaches the caller through the
        // task.
        co_return;
    }

    SetupSections sections()
    {
        // The lambdas hold a pointer to this recorder, which must outlive the run. The entries are
        // matched by position and share one form, so a swapped pair would still compile.
        return {[this] { return section("bootstrap"); }, [this] { return section("network"); },
                [this] { return section("packages"); }, [this] { return section("config"); }};
    }
};

std::string run(Recorder& rec, SetupSection section, uid_t euid = 0)
{
    try {
        runtime::block_on(run_setup(section, rec.sections(), euid));
    } catch (const Error& e) {
        return e.message();
    }
    return "ok";
}

} // namespace

TEST(SetupSections, ChoiceRunsItsSectionsInOrder)
{
    struct Case {
        std::optional<std::string> text;
        std::vector<std::string> ran;
    };
    const std::vector<std::string> everything = {"bootstrap", "network", "packages", "config"};
    // Choosing packages brings bootstrap along first, while network and config each run alone.
    const std::vector<Case> cases = {
        {std::nullopt, everything},
        {"all", everything},
        {"network", {"network"}},
        {"packages", {"bootstrap", "packages"}},
        {"config", {"config"}},
        // Only the exact words choose a section.
        {"Config", everything},
        {"net", everything},
        {"", everything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        Recorder rec;
        EXPECT_EQ(run(rec, setup_section_from(c.text)), "ok");
        EXPECT_EQ(rec.ran, c.ran);
    }
}

TEST(SetupSections, FirstFailureEndsTheRun)
{
    struct Case {
        SetupSection section;
        std::string failing;
        std::vector<std::string> ran;
    };
    // In the second case config is missing from the list because packages failed before its turn.
    const std::vector<Case> cases = {
        {SetupSection::All, "bootstrap", {"bootstrap"}},
        {SetupSection::All, "packages", {"bootstrap", "network", "packages"}},
        {SetupSection::Packages, "bootstrap", {"bootstrap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        Recorder rec;
        rec.failing = c.failing;
        // The section's own error, unchanged.
        EXPECT_EQ(run(rec, c.section), c.failing + " broke");
        EXPECT_EQ(rec.ran, c.ran);
    }
}

TEST(SetupSections, OnlyRootRunsAnySection)
{
    for (SetupSection section : {SetupSection::All, SetupSection::Network, SetupSection::Packages, SetupSection::Config}) {
        Recorder rec;
        EXPECT_EQ(run(rec, section, 1000),
                  "The operation requires root privileges. Please run the program as root or with sudo.");
        // The empty list shows that the refusal comes before even the first section starts.
        EXPECT_TRUE(rec.ran.empty());
    }
}
