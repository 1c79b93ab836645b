#pragma once
// An SSH public key fetched from an HTTPS address the operator gives: public hosts only, every
// redirect checked by the same rule, at most SSH_KEY_MAX_BYTES.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "runtime.hpp"
#include "tools/http.hpp"

namespace zerun_server::system::setup::config::ssh::key_download {

inline constexpr std::size_t SSH_KEY_MAX_BYTES = 16384;
inline constexpr std::chrono::seconds SSH_KEY_DOWNLOAD_TIMEOUT{30};
// Addresses requested for one download at most, the first included.
inline constexpr std::size_t SSH_KEY_MAX_REQUESTS = 5;

// Whether a key may be fetched from the address: https without user name or password, a host
// that is not localhost, not under .local and not a loopback, private, link-local, multicast or
// unspecified IP address. Numeric host forms the connector reads as IPv4 ("127.1", "2130706433",
// "0x7f.0.0.1") and IPv4-mapped IPv6 addresses are judged by the IPv4 address they stand for.
// Host names are not resolved.
bool is_allowed_key_url(const boost::urls::url_view& url);

// The client settings of a key download (ca_file empty: the system's trust store).
tools::http::ClientSettings key_client_settings(std::string ca_file = {});

// Downloads the key and gives it as one authorized_keys line. Errors: "Invalid SSH key URL", "SSH
// key URL is not allowed", "Create HTTP client for SSH key download", "Request SSH key from
// {address}", "Server returned {status} for {address}", "SSH key response exceeds 16384 bytes",
// "Failed to read SSH key response chunk", "SSH key response is not valid UTF-8", and those of
// the key parser.
runtime::Task<std::string> download_ssh_key(std::string address, tools::http::ClientSettings settings = key_client_settings());

} // namespace zerun_server::system::setup::config::ssh::key_download
