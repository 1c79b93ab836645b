#pragma once
// Runs shell scripts inside the test sandbox (see sandbox.sh): a private mount and network
// namespace where /etc, /usr/local/sbin, /var, /root and /home are overlays and /run, /srv, /tmp
// and /var/log are private, with fake host programs first on PATH. The real binary is at zerun_binary().

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zerun_test {

struct SandboxRun {
    int status = -1; // exit status of the script (128+N for signal N)
    std::string out;
    std::string err;
};

class Sandbox {
public:
    // With overlay_usr, /usr is an overlay too, so fakes can sit at fixed paths below it.
    explicit Sandbox(bool overlay_usr = false);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Why no sandbox can be had on this machine, or nothing when one can.
    static std::optional<std::string> unavailable_reason();

    // The state directory on the host; inside the sandbox it is /run/sandbox.
    const std::string& state_dir() const { return state_; }
    // Writes an executable fake program bin/NAME (first on PATH inside) with the given script;
    // the script should begin with "#!/bin/sh" or "#!/bin/bash".
    void add_fake(const std::string& name, const std::string& script);
    // A fake that records each call's arguments, one line per call with the arguments separated
    // by blanks, into /run/sandbox/calls/NAME, prints `output` and exits with `status`.
    void add_recording_fake(const std::string& name, const std::string& output = "", int status = 0);
    // The recorded calls of a recording fake (empty when never called).
    std::string calls(const std::string& name) const;
    // Writes a file below the state directory (path relative to it), creating directories.
    void write_state_file(const std::string& relative, const std::string& content) const;

    // Runs `bash -c script` inside, as root or, with a uid, as that unprivileged user.
    SandboxRun run(const std::string& script, std::optional<int> uid = std::nullopt) const;
    // Starts `bash -c script` inside as root without waiting, its output going to the file;
    // the caller waits for the process. Everything started inside ends when the script ends
    // (the sandbox has a pid namespace of its own), so a daemon the script starts lives only as
    // long as the script waits for it.
    pid_t start(const std::string& script, const std::string& output) const;

private:
    std::vector<std::string> argv_for(const std::string& script, std::optional<int> uid) const;

    std::string state_;
    bool overlay_usr_ = false;
};

// Shell lines that give a sandbox the look of a managed host: a fixed machine identity (so stored
// credentials decrypt the same way in every run) and the group zerun.
inline constexpr const char* MANAGED_HOST_SETUP =
    "echo 0123456789abcdef0123456789abcdef > /etc/machine-id\n"
    "mkdir -p /var/lib/dbus && cp /etc/machine-id /var/lib/dbus/machine-id\n"
    "grep -q '^zerun:' /etc/group || echo 'zerun:x:990:' >> /etc/group\n";
inline constexpr const char* FIXED_MACHINE_ID = "0123456789abcdef0123456789abcdef";

// The zerun-server executable under test.
std::string zerun_binary();

// Runs a command on the host (no sandbox): bash -c script.
SandboxRun run_host(const std::string& script);

// ---- Tests with a half inside the sandbox ------------------------------------------------------
// The outer half starts a sandbox and runs this test executable there, limited to the inner
// tests by a gtest filter (inner tests are DISABLED_ ones, or skip with ZERUN_REQUIRE_INNER()
// outside). The inner half knows it was started so and refuses the host's network namespace.

// The shell command that runs the tests matching filter of this executable as the inner half.
// `wrapper` goes before the executable (as "faketime -f @..."), the environment before both.
std::string inner_command(const std::string& filter, const std::string& wrapper = "");
// Whether this process is an inner half: started by inner_command inside the sandbox, and not in
// the network namespace of the outer half.
bool is_inner();
// A fatal test failure unless is_inner() (its reason given).
void require_inner();

struct InnerOptions {
    bool overlay_usr = false;          // the sandbox's /usr is an overlay too
    std::optional<int> uid;            // the inner half runs as this unprivileged user
    void (*prepare)() = nullptr;       // runs inside before the body (may fail fatally)
};

// Runs the one inner test Suite.DISABLED_InSandbox_Name in a fresh sandbox and checks it passed.
void run_inner_test(const std::string& suite, const std::string& name, const InnerOptions& options);

} // namespace zerun_test

// Defines an outer test Suite.Name and its inner half, whose body follows the macro:
//   ZERUN_SANDBOX_TEST(Suite, Name, .uid = 65534) { ... }
#define ZERUN_SANDBOX_TEST(Suite, Name, ...)                                                       \
    _Pragma("GCC diagnostic push")                                                                 \
    _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")                              \
    static const ::zerun_test::InnerOptions Suite##_##Name##_options{__VA_ARGS__};                 \
    _Pragma("GCC diagnostic pop")                                                                  \
    TEST(Suite, Name)                                                                              \
    {                                                                                              \
        ZERUN_REQUIRE_SANDBOX();                                                                   \
        ::zerun_test::run_inner_test(#Suite, #Name, Suite##_##Name##_options);                     \
    }                                                                                              \
    void Suite##_##Name##_body();                                                                  \
    TEST(Suite, DISABLED_InSandbox_##Name)                                                         \
    {                                                                                              \
        ::zerun_test::require_inner();                                                             \
        if (!HasFatalFailure() && Suite##_##Name##_options.prepare)                                \
            Suite##_##Name##_options.prepare();                                                    \
        if (!HasFatalFailure())                                                                    \
            Suite##_##Name##_body();                                                               \
    }                                                                                              \
    void Suite##_##Name##_body()

// Inner tests that are not DISABLED_ skip outside their sandbox.
#define ZERUN_REQUIRE_INNER()                                                                      \
    do {                                                                                           \
        if (!::zerun_test::is_inner())                                                             \
            GTEST_SKIP() << "runs only inside the sandbox, started by its outer test";            \
    } while (0)

#define ZERUN_REQUIRE_SANDBOX()                                                                    \
    do {                                                                                           \
        if (auto zerun_reason_ = ::zerun_test::Sandbox::unavailable_reason())                      \
            GTEST_SKIP() << *zerun_reason_;                                                        \
    } while (0)
