#pragma once
// One managed file (a command, a script, a Checkmk plug-in, a customer script) brought up to the
// version the management server publishes, or, without a stored management-server login, up to its
// packaged copy.
//
// With a login the file's remote copy lives at the management server's base address, then the
// directory named by the local header's path line ("/Commands/" for a file not yet there), then
// the file's name. Its header is fetched twice (version, then mode), both checked, and only when
// the version texts differ byte for byte is the file downloaded over the old one; the new file gets
// the mode of the remote power line on its temporary file before the rename, and its version is
// read back to prove the update.
//
// The login only ever goes to the management server: the local header is not trusted to name
// another host or port (a site user may edit the headers of files the root run updates).

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "runtime.hpp"

namespace zerun_server::manager::updater::remote {

inline constexpr std::string_view REMOTE_TARGET = "zerun_server::manager::updater::remote";

// The address of a managed file: base, remote directory and name joined with nothing in between,
// parsed and checked as every download address is (validate_https_url). The remote directory must
// begin with "/" and the address must name the base's host and port; otherwise it fails with
// "Remote path {remote_dir} leaves the management server".
boost::urls::url managed_file_url(std::string_view base, std::string_view remote_dir, std::string_view name);

// Updates the file at path (absolute). Success covers "updated", "already up to date" and a
// packaged installation or skip; any failure is this file's error and leaves the old file in place,
// except after the download: a version read back that differs from the remote one fails with
// "Update failed from version {old} to {remote}" and the new content stays. Unless quiet, a real
// update prints "Updating {name} from version {old} to {remote}" on standard output; everything
// is logged under REMOTE_TARGET.
runtime::Task<void> update_remote_file(std::string path, bool quiet);

} // namespace zerun_server::manager::updater::remote

namespace zerun_server::manager::updater {
using remote::update_remote_file;
} // namespace zerun_server::manager::updater
