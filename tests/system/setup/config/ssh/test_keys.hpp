#pragma once
// Real public keys (made once with ssh-keygen; their private halves were never kept) and the
// check that sshd's own parser reads a whole authorized_keys file.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "support/sandbox.hpp"
#include "support/tty_session.hpp"

namespace zerun_test {

inline const std::string ED25519_DATA = "AAAAC3NzaC1lZDI1NTE5AAAAIH1cgZm1PAyGslWaDYDS/5kSgFJIzMNm2FVdq6PqvhoB";
inline const std::string ED25519_KEY = "ssh-ed25519 " + ED25519_DATA + " alice@laptop";
inline const std::string ECDSA_KEY =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEVChvO/yL+OCtM5RQB7MbcE26/C+uVoXPgigZd+/"
    "pX7cjRxf3atBSe/0icN6v0221khskPqTN6ym3mXNiEBF1U= bob@desk";
inline const std::string PACKAGED_KEY =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDN848J/7mu1nXWIDf8arjw6Xx5C3P/mUxRu5+fDNKUt zerun-packaged";
// The data of an RSA key; ssh-rsa is refused, the same data under rsa-sha2-512 is taken.
inline const std::string RSA_DATA =
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCiIWHCYcnmhH7J7841bwCKCV0V3xXFBsUqpdqTXydDT+HmpJJRxFC58aC4SL0pWnCtW5yW"
    "H387Qfp7W9yVT0NwhzI+FV1F//Rnrk3J3mf5Hv/cD5HcBQc9OcYtffHihv8MGy+/TLJiThBm3k5UGO+054aeLyK/AHKjf7Xr6NJu"
    "1w6a5e5jivnq6mkoD2NmpDQcCV2UEhY5OU0B7xdqAiwdv79e5HO2947yuq3cyZdUXIqB1GKaaZ9QwmxCd5TRuC4kunZB/+m1Nu+q"
    "FwDAioajhQ5KCyLg9eR8v4/zPrSkqUgRGLwCfgr/Nry2kZvZ2OmljdU8TtLFtf1ilrWeGMrN"
    ;

// ssh-keygen -l lists the fingerprint of every line it can read as a key and passes over the
// others silently, so the file is accepted whole when it lists one fingerprint per line.
inline void expect_keygen_reads_every_line(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream content;
    content << f.rdbuf();
    const std::string text = content.str();
    SandboxRun r = run_host("ssh-keygen -l -f " + shell_quote(path) + " 2>&1");
    EXPECT_EQ(r.status, 0) << path << ":\n" << text << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), std::count(text.begin(), text.end(), '\n'))
        << path << ":\n" << text << r.out;
}

} // namespace zerun_test
