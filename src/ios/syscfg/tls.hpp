#pragma once
// TLS for the lockdown session: the pairing record's certificate and key as the client identity,
// TLS 1.2 or later, the phone's certificate not verified (it is signed by the pairing's own root).

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/outcome.hpp"
#include "ios/syscfg/io_bound.hpp"
#include "ios/syscfg/usbmux.hpp"

namespace zavrik_agent::ios::syscfg {

// The TLS stream owns the tunnel's socket: dropping it closes the connection, so the tunnel can
// never fall back to plain text after the session.
using tls_stream = asio::ssl::stream<usbmux_stream>;

// The host's certificate and key, parsed and checked to belong together.
struct tls_identity {
  struct x509_free { void operator()(X509* x) const { X509_free(x); } };
  struct pkey_free { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
  std::unique_ptr<X509, x509_free> certificate;
  std::unique_ptr<EVP_PKEY, pkey_free> key;
};

// PEM certificate and PEM private key (PKCS#1 "RSA PRIVATE KEY" or PKCS#8 "PRIVATE KEY");
// "Failed to load pairing identity: {}" when either cannot be read or they do not match.
core::outcome<tls_identity> load_pairing_identity(std::string_view certificate_pem, std::string_view key_pem);

// The client context: identity, minimum TLS 1.2, no peer verification; "TLS connector build: {}".
core::outcome<asio::ssl::context> make_tls_context(const tls_identity& identity);

// Handshake as a client with server name "localhost", bounded by `limit`; "TLS handshake with
// device failed: {}".
awaitable<core::outcome<void>> tls_handshake(tls_stream& stream, std::chrono::milliseconds limit = SYSCFG_STEP_LIMIT);

}  // namespace zavrik_agent::ios::syscfg
