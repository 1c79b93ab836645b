/*
 * Gets a key for one account through dialogs and installs it. The packaged key is tried first;
 * after that a loop takes pasted text or, if that is empty, downloads from an address, and both
 * ways end in the same install call. A failure inside the loop is shown and leads either back to
 * the paste question or out with no key. A separate coroutine reports an account left without a
 * key.
 */
#include "system/setup/config/ssh/provisioning.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "system/setup/config/ssh/authorized_keys.hpp"
#include "system/setup/config/ssh/key_download.hpp"
#include "tools/text.hpp"

namespace zerun_server::system::setup::config::ssh::provisioning {

namespace {

constexpr const char* RETRY_QUESTION = "Retry SSH key provisioning?";

void print_line(const std::string& line)
{
    // Text and newline go out in one call, and the flush makes the line visible before a later
    // dialog even when stdout is fully buffered.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

std::optional<std::string> first_nonempty_line(std::string_view text)
{
    for (std::string_view line : tools::text::split_lines(text)) {
        std::string trimmed = tools::text::trim_unicode(line);
        // The test looks at the trimmed line, so an indented "#" line counts as a comment too.
        if (!trimmed.empty() && trimmed.front() != '#')
            return trimmed;
    }
    return std::nullopt;
}

runtime::Task<KeyOutcome> provision_ssh_key(std::string name, tools::accounts::Account account,
                                            std::optional<std::string> packaged_key, bool replace, bool offer_default,
                                            dialogs::Dialogs ui, KeyDownloader download)
{
    // An empty function stands for the default. It must be filled in before the loop, as calling
    // an empty std::function throws std::bad_function_call.
    if (!download)
        download = [](std::string address) { return key_download::download_ssh_key(std::move(address)); };

    // Without a packaged key the question is not asked. Declining it goes on to the loop, while an
    // error from this install is not caught here and ends the provisioning.
    if (packaged_key && ui.confirm_dialog(fmt::format("Install the packaged Zerun SSH key for {}?", name), offer_default)) {
        co_await authorized_keys::install_authorized_key(*packaged_key, account, replace);
        print_line(fmt::format("Installed packaged Zerun SSH key for user {}.", name));
        co_return KeyOutcome::installed;
    }

    // Left only by a successful install, a declined retry or an exception that is not caught here,
    // such as one from a dialog.
    while (true) {
        std::string key_text = tools::text::trim_unicode(
            ui.input_dialog(fmt::format("Paste the SSH public key for {} (leave empty to provide a download URL)", name), ""));
        if (key_text.empty()) {
            std::string address = tools::text::trim_unicode(
                ui.input_dialog(fmt::format("Provide an HTTPS URL to download the SSH key for {}", name), ""));
            if (address.empty()) {
                ui.show_message("SSH Key Required", "An SSH public key is required for remote administration.");
                if (!ui.confirm_dialog(RETRY_QUESTION, true))
                    co_return KeyOutcome::no_key;
                // Starts over with the paste question, not with the address.
                continue;
            }
            std::optional<Error> failure;
            try {
                // key_text is assigned only if the download succeeds; the result then goes through
                // the same install as a pasted key.
                key_text = co_await download(address);
            } catch (const Error& e) {
                // The error is copied out so that the dialogs run after the handler has ended.
                // Exceptions of other types are not caught and leave the coroutine.
                failure = e;
            }
            if (failure) {
                ui.show_message("SSH Key Download Failed", failure->message());
                if (!ui.confirm_dialog(RETRY_QUESTION, true))
                    co_return KeyOutcome::no_key;
                continue;
            }
        }

        std::optional<Error> failure;
        try {
            // A bad pasted key shows up here as an error of the install, so it gets the retry
            // question as well.
            co_await authorized_keys::install_authorized_key(key_text, account, replace);
        } catch (const Error& e) {
            failure = e;
        }
        if (!failure) {
            print_line(fmt::format("Installed provided SSH key for user {}.", name));
            co_return KeyOutcome::installed;
        }
        ui.show_message("SSH Key Provisioning Failed", failure->message());
        if (!ui.confirm_dialog(RETRY_QUESTION, true))
            co_return KeyOutcome::no_key;
    }
}

runtime::Task<SshAccess> warn_missing_ssh_key(std::string name, bool show_dialog, dialogs::Dialogs ui)
{
    if (show_dialog)
        ui.show_message("SSH Key Not Configured", "No SSH key was installed. SSH password login is disabled, so remote "
                                                  "access will not be possible until a key is added.");
    // Logged with or without the dialog, so a run that shows none still leaves a trace.
    ZLOG_WARN(LOG_TARGET, "No SSH key was configured for {}. Remote SSH access will be unavailable until a key is added.", name);
    co_return SshAccess{name, false};
}

} // namespace zerun_server::system::setup::config::ssh::provisioning
