#pragma once
// Writing a whole reply on a test server's TLS connection.

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace zerun_test {

// All of bytes, in pieces of at most 1 MiB; false once the connection fails.
inline bool ssl_write_all(SSL* ssl, std::string_view bytes)
{
    while (!bytes.empty()) {
        int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace zerun_test
