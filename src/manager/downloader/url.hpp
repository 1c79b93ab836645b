#pragma once
// The address rules of the remote files manager's downloads: the management server's base
// address, and the check every download address passes before anything is sent.

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace zerun_server::manager::downloader {

// The https base address of the management server (scheme and host, no path); a build setting.
inline constexpr std::string_view MANAGER_BASE_URL = ZERUN_MANAGER_BASE_URL;

// The host name of MANAGER_BASE_URL, in lower case.
std::string manager_host();

// Parses the address ("URL is not valid", with the parser's error as cause) and requires https
// ("URL must use https") and no user name or password ("URL must not include credentials").
// Scheme and host come back in lower case.
boost::urls::url validate_https_url(std::string_view url);

// Whether an address (as a response names it) parses and has the scheme https.
bool uses_https(std::string_view url);

} // namespace zerun_server::manager::downloader
