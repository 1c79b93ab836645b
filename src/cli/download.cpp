/*
 * Fetches one URL into a file and confirms it on standard output. The destination is worked out
 * and checked first; then the download goes one of two ways, with or without the login, each with
 * its own URL check. An error thrown on the way skips the confirmation.
 */
#include "cli/download.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/validation.hpp"
#include "manager/downloader/download.hpp"
#include "manager/downloader/url.hpp"
#include "tools/http.hpp"

namespace zerun_server::cli::download {

namespace dl = manager::downloader::download;

runtime::Task<void> run_download(const ArgMatches& args)
{
    std::string url = dispatch::required_arg(args, "url");
    std::optional<std::string> path = args.get_one("path");
    std::string target = validation::resolve_download_target(url, path);
    bool login = args.get_flag("login");
    validation::validate_download_path(target);
    if (login) {
        validation::validate_download_url(url);
        co_await dl::download_file_with_login(url, target);
    } else {
        auto client = tools::http::shared_http_client();
        boost::urls::url parsed = manager::downloader::validate_https_url(url);
        // The client is handed over to the request here, so later code must not use it.
        dl::PreparedRequest request = dl::prepare_get(std::move(client), parsed);
        co_await dl::download_file(std::move(request), target, std::string(dl::SEND_WITHOUT_LOGIN));
    }
    fmt::print("Downloaded {} to {}\n", url, target);
    std::fflush(stdout);
}

} // namespace zerun_server::cli::download
