#pragma once
// A self-signed certificate for 127.0.0.1 (also its own CA), installed in a
// server's TLS context and written as PEM to `ca`, which the client under
// test is given as its trust anchor.
#include <openssl/ssl.h>

#include <filesystem>

namespace velmora::test {

void make_self_signed_certificate(SSL_CTX* ctx, const std::filesystem::path& ca);

}  // namespace velmora::test
