// Operator input checks: root, paths, addresses, trim requests, writable files, TERM.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/validation.hpp"
#include "error.hpp"
#include "manager/downloader/url.hpp"
#include "tools/privilege.hpp"
#include "tools/terminal/prompt.hpp"
#include "support/helpers.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

using zerun_test::maybe_error_of;

using namespace zerun_server;
using namespace zerun_server::cli::validation;
using zerun_server::tools::privilege::ensure_root;
using zerun_server::tools::terminal::ensure_term_env;
namespace fs = std::filesystem;

namespace {

// The error a call throws, or nothing.
using zerun_test::TempDir;

// A message and optional first cause expected of a check; an empty message means success.
struct Expect {
    // Also shown as the trace of a failing row.
    std::string input;
    std::string message;
    // When left empty the cause is not looked at; it does not claim that there is none.
    std::string cause = {};
};

// Runs the check on each row's input and compares the error it throws, if any, with the row. A
// wrong message is recorded and the next row still runs, but a missing error or a missing cause
// ends the table.
template <class F>
void check_table(const std::vector<Expect>& table, F&& check)
{
    for (const auto& c : table) {
        SCOPED_TRACE(c.input);
        auto err = maybe_error_of([&] { check(c.input); });
        if (c.message.empty()) {
            EXPECT_FALSE(err) << err->message();
            continue;
        }
        // Returns from this function, since err is dereferenced next.
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.message);
        if (!c.cause.empty()) {
            // Entry 0 of the chain is the message itself, so a cause needs at least two entries.
            ASSERT_GE(err->chain().size(), 2u);
            EXPECT_EQ(err->chain()[1], c.cause);
        }
    }
}

} // namespace

TEST(Validation, EnsureRoot)
{
    // The user id is an argument, so both outcomes can be tested whoever runs the tests.
    EXPECT_NO_THROW(ensure_root(0));
    auto err = maybe_error_of([] { ensure_root(1000); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "The operation requires root privileges. Please run the program as root or with sudo.");
}

TEST(Validation, DownloadPath)
{
    const std::string under = "download path must be under /srv/zerun, /tmp, or /var/tmp";
    // An empty path counts as relative. Traversal is reported before the place: /tmp/../etc/x gets
    // the traversal message. The prefix is matched by whole components, so /srv/zerunx/file is not
    // under /srv/zerun. Doubled slashes and single dots are tolerated, and they do not disguise a
    // bare directory: /var/tmp/. is refused like /var/tmp itself.
    check_table(
        {
            {"tmp/x", "download path must be absolute"},
            {"", "download path must be absolute"},
            {"/tmp/../etc/x", "download path must not contain traversal components"},
            {"/srv/zerunx/file", under},
            {"/srv/zerun/tmp/file", ""},
            {"/var/tmp/a/b", ""},
            {"/tmp//x", ""},
            {"/tmp/./x", ""},
            {"/etc/passwd", under},
            // The allowed directories themselves are no file to write.
            {"/tmp", under},
            {"/tmp/", under},
            {"/srv/zerun", under},
            {"/var/tmp/.", under},
        },
        [](const std::string& p) { validate_download_path(p); });
}

TEST(Validation, SymlinkedAncestorIsRefused)
{
    TempDir dir;
    fs::create_directory(dir.path() + "/real");
    fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
    // The direct path passes first, which shows that the refusal below comes from the link and not
    // from where the directory lies.
    EXPECT_NO_THROW(validate_download_path(dir.path() + "/real/file"));
    auto err = maybe_error_of([&] { validate_download_path(dir.path() + "/link/file"); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), ErrorKind::invalid_input);
}

TEST(Validation, ManagerPath)
{
    const std::string no = "manager path not allowed";
    // Every refusal has the same message, whether the path is relative, climbs with `..`, lies
    // elsewhere or names a bare directory. /usr/binx/z shows that a shared text prefix is not
    // enough, and /usr//bin/./z_tool that empty and single-dot components do not count.
    check_table(
        {
            {"/usr/bin/../sbin/z_x", no},
            {"usr/bin/z_x", no},
            {"/opt/z_x", no},
            {"/usr/binx/z", no},
            {"/usr/bin", no},
            {"/usr/sbin/", no},
            {"/srv/zerun/scripts", no},
            {"/usr/bin/z_tool", ""},
            {"/usr/sbin/z_admin", ""},
            {"/usr//bin/./z_tool", ""},
        },
        [](const std::string& p) { validate_manager_path(p); });
}

TEST(Validation, HttpsUrl)
{
    using manager::downloader::validate_https_url;
    // The scheme is matched in any case, and a user name without a password already counts as
    // credentials. Text that is no URL at all gets its own message instead of the one about https.
    check_table(
        {
            {"https://example.org/file", ""},
            {"HTTPS://Example.ORG/file", ""},
            {"http://example.org/file", "URL must use https"},
            {"ftp://example.org/file", "URL must use https"},
            {"https://user:pw@example.org/file", "URL must not include credentials"},
            {"https://user@example.org/file", "URL must not include credentials"},
            {"not a url", "URL is not valid"},
            {"", "URL is not valid"},
        },
        [](const std::string& u) { (void)validate_https_url(u); });
    // The result is normalised: scheme and host become lower case, while the escape %41 in the
    // path is not decoded to A.
    auto url = validate_https_url("HTTPS://Example.ORG/a%41?q=1");
    EXPECT_EQ(url.buffer(), "https://example.org/a%41?q=1");
    auto err = maybe_error_of([] { (void)validate_https_url("::"); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->chain().size(), 2u); // the parser's reason as the cause
}

TEST(Validation, DownloadUrlForLogin)
{
    std::string host = manager::downloader::manager_host();
    // With an empty host the rows below would no longer name the manager, so the table is not run.
    ASSERT_FALSE(host.empty());
    check_table(
        {
            {"https://" + host + "/Parts/x", ""},
            {"https://" + std::string(manager::downloader::MANAGER_BASE_URL).substr(8) + ":8443/x", ""},
            {"http://" + host + "/x", "Authenticated downloads require an https URL"},
            {"https://evil.example/x", "Authenticated downloads are only allowed from " + host},
            {"https://" + host + ".evil.example/x", "Authenticated downloads are only allowed from " + host},
            {"nonsense", "Invalid download URL"},
        },
        [](const std::string& u) { validate_download_url(u); });
}

TEST(Validation, ResolveDownloadTarget)
{
    struct Case {
        std::string url;
        // Empty when no --path was given; the file name then comes from the URL.
        std::optional<std::string> path;
        std::string cwd;
        std::string result; // or the error message
        // Tells how result is read: as the expected path, or as the error message.
        bool fails = false;
    };
    const std::string no_name = "URL does not contain a file name. Please specify --path";
    // Query and fragment are dropped, and an empty last segment is skipped: /dir/ gives dir. Dot
    // segments are resolved first, in escaped form too, so /a/%2e%2E/c gives c. Other escapes stay
    // as written in the name, but %zz, which is no valid escape, fails. A given path is joined to
    // the working directory, or replaces it when absolute; the URL then does not matter, as the
    // row `not a url` shows.
    const std::vector<Case> cases = {
        {"https://h/dir/file.tar.gz?x=1#frag", {}, "/tmp", "/tmp/file.tar.gz"},
        {"https://h/dir/", {}, "/tmp", "/tmp/dir"},
        {"https://h/a%41", {}, "/tmp", "/tmp/a%41"},
        {"https://h/a/b/..", {}, "/tmp", "/tmp/a"},
        {"https://h/a/%2e%2E/c", {}, "/tmp", "/tmp/c"},
        {"https://h/x", {}, "/", "/x"},
        {"https://h/", {}, "/tmp", no_name, true},
        {"https://h", {}, "/tmp", no_name, true},
        {"https://h//", {}, "/tmp", no_name, true},
        {"mailto:someone", {}, "/tmp", no_name, true},
        {"https://h/%zz", {}, "/tmp", "Failed to parse download URL", true},
        {"https://h/x", std::string("out/x.bin"), "/root", "/root/out/x.bin"},
        {"https://h/x", std::string("/srv/zerun/y"), "/root", "/srv/zerun/y"},
        {"not a url", std::string("y"), "/tmp", "/tmp/y"},
        {"https://h/x", {}, "/tmp/\xff", "Download path contains invalid Unicode", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " in " + c.cwd);
        auto err = maybe_error_of([&] {
            // Skipped when the call throws. A row that should fail but returns a path is caught by
            // the assertion on err below.
            EXPECT_EQ(resolve_download_target_in(c.url, c.path, c.cwd), c.result);
        });
        if (c.fails) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.result);
        } else {
            EXPECT_FALSE(err) << err->message();
        }
    }
}

TEST(Validation, DeletedWorkingDirectoryFailsEveryDownload)
{
    TempDir dir;
    std::string gone = dir.path() + "/gone";
    fs::create_directory(gone);
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the first assertion on the results; otherwise an early return would leave later tests in a
    // removed directory.
    auto old = fs::current_path();
    // Linux lets a process remove the directory it stands in; asking for the current directory
    // then fails, which is the state wanted here.
    ASSERT_EQ(chdir(gone.c_str()), 0);
    rmdir(gone.c_str());
    auto relative = maybe_error_of([] { resolve_download_target("https://h/x", std::nullopt); });
    // An absolute target does not need the working directory, yet it has to fail in the same way
    // as the relative one.
    auto absolute = maybe_error_of([] { resolve_download_target("https://h/x", std::string("/tmp/x")); });
    fs::current_path(old);
    for (const auto& err : {relative, absolute}) {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "Failed to determine current directory");
        // The second entry is the underlying reason; its text is left open.
        EXPECT_EQ(err->chain().size(), 2u);
    }
}

TEST(Validation, TrimRequest)
{
    std::vector<std::string> configured = {"/etc/app.log"};
    auto with_config = [&](const std::string& path, std::uint64_t lines = 10) {
        // The configured paths are handed over as a function, so a test can also pass one that
        // throws.
        validate_trim_request(path, lines, [&] { return configured; });
    };
    // /etc/app.log is allowed only through the configured list, and by its exact text:
    // /etc//app.log names the same file and is refused. A malformed path gets a general message
    // with the reason as its cause, while a well-formed path in the wrong place gets the refusal
    // itself.
    check_table(
        {
            {"/var/log/syslog", ""},
            {"/srv/zerun/log/mysql.log", ""},
            {"/tmp/x.log", ""},
            {"/var/tmp/x", ""},
            {"/etc/app.log", ""},
            {"/etc//app.log", "trim path is not allowed"},
            {"/etc/other.log", "trim path is not allowed"},
            {"/var/log", "trim path is not allowed"},
            {"/var/log/../etc/passwd", "trim path validation failed",
             "trim path must not contain traversal components"},
            {"var/log/x", "trim path validation failed", "trim path must be absolute"},
        },
        [&](const std::string& p) { with_config(p); });

    auto too_many = maybe_error_of([&] { with_config("/var/log/x", 100001); });
    ASSERT_TRUE(too_many);
    EXPECT_EQ(too_many->message(), "Requested line count exceeds the maximum of 100000");
    // The limit is inclusive, and a count of zero is accepted as well.
    EXPECT_NO_THROW(with_config("/var/log/x", 100000));
    EXPECT_NO_THROW(with_config("/var/log/x", 0));
    // The count is checked before the path.
    auto first = maybe_error_of([&] { with_config("relative", 100001); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message(), "Requested line count exceeds the maximum of 100000");
}

TEST(Validation, TrimRequestWithUnloadableConfiguration)
{
    // Has to exist before the call, or the warning would not be recorded.
    zerun_test::LogCapture cap;
    // The return type is written out because a body that only throws would be deduced as void. The
    // context becomes the outer message and `bad yaml` its cause.
    auto broken = []() -> std::vector<std::string> { throw Error("bad yaml").context("Failed to parse YAML"); };
    // /var/log is allowed without any configuration, yet the warning checked below shows that the
    // loader ran. Its failure is logged and does not reach the caller.
    EXPECT_NO_THROW(validate_trim_request("/var/log/x", 5, broken));
    auto records = cap->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "zerun_server::cli::validation");
    // Only the outer message of the chain is logged; `bad yaml` does not appear.
    EXPECT_EQ(records[0].message, "Failed to load configuration for trim: Failed to parse YAML");
    // The path that passed with a working list is refused here: a configuration that cannot be
    // loaded adds no allowed paths.
    auto err = maybe_error_of([&] { validate_trim_request("/etc/app.log", 5, broken); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "trim path is not allowed");
}

TEST(Validation, WritableFile)
{
    TempDir dir;
    std::string file = dir.path() + "/app.log";
    std::ofstream(file) << "one\ntwo\n";
    struct stat before {};
    stat(file.c_str(), &before);
    // Size and modification time are compared around this call, because the check must neither
    // truncate the file nor write to it.
    EXPECT_NO_THROW(ensure_writable_file(file));
    struct stat after {};
    stat(file.c_str(), &after);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    auto missing = maybe_error_of([&] { ensure_writable_file(dir.path() + "/missing.log"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message(), "File not found " + dir.path() + "/missing.log");
    EXPECT_EQ(missing->kind(), ErrorKind::not_found);

    // A FIFO would block an open for writing until a reader comes: refused at once instead.
    std::string fifo = dir.path() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    auto pipe_err = maybe_error_of([&] { ensure_writable_file(fifo); });
    ASSERT_TRUE(pipe_err);
    EXPECT_EQ(pipe_err->message(), fifo + " is not a regular file");

    auto dir_err = maybe_error_of([&] { ensure_writable_file(dir.path()); });
    ASSERT_TRUE(dir_err);
    EXPECT_EQ(dir_err->message(), dir.path() + " is not a regular file");

    std::string link = dir.path() + "/link.log";
    // The link leads to a writable regular file, so the link itself is the only ground for
    // refusal. Error 40 is ELOOP, which Linux returns when a link is opened with O_NOFOLLOW.
    fs::create_symlink(file, link);
    auto link_err = maybe_error_of([&] { ensure_writable_file(link); });
    ASSERT_TRUE(link_err);
    EXPECT_EQ(link_err->message(),
              "Failed to open " + link + " for writing: Too many levels of symbolic links (os error 40)");
}

TEST(Validation, TermEnvironment)
{
    const char* saved = std::getenv("TERM");
    // Copied into a string, because the pointer from getenv may no longer be valid once the loop
    // changes the variable. The optional keeps unset apart from empty.
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // The fall-back replaces an unset value, the exact text `dumb` and bytes that are not UTF-8.
    // `Dumb` and the empty string are kept, so the comparison heeds case and empty is not treated
    // as unset.
    for (const Case& c : std::vector<Case>{{std::nullopt, "linux"},
                                           {std::string("dumb"), "linux"},
                                           {std::string("\xff\xfe"), "linux"},
                                           {std::string("Dumb"), "Dumb"},
                                           {std::string("xterm"), "xterm"},
                                           {std::string(""), ""}}) {
        if (c.before)
            setenv("TERM", c.before->c_str(), 1);
        else
            unsetenv("TERM");
        // It tells whether it set the fall-back, which children then get too.
        EXPECT_EQ(ensure_term_env(), c.after == "linux");
        const char* now = std::getenv("TERM");
        // Building a string from a null pointer is undefined, so the test stops here if TERM is
        // still unset.
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(std::string(now), c.after);
    }
    // A variable that was unset is removed again; setting it to an empty string would be a
    // different state.
    if (keep)
        setenv("TERM", keep->c_str(), 1);
    else
        unsetenv("TERM");
}
