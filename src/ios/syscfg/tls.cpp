#include "ios/syscfg/tls.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <climits>
#include <string>

namespace zavrik_agent::ios::syscfg {
namespace {

// The newest queued OpenSSL error as text (the outermost layer's, e.g. "no start line" rather
// than the decoder's "unsupported"), or `fallback`; clears the thread's queue.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A pairing key is never encrypted: refuse a passphrase instead of prompting on the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};

// BIO_new_mem_buf does not copy: `pem` must outlive the returned BIO.
std::unique_ptr<BIO, bio_free> read_only_bio(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return std::unique_ptr<BIO, bio_free>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

core::failure identity_failure(std::string_view what) {
  return core::fail(fmt::format("Failed to load pairing identity: {}", what));
}

}  // namespace

core::outcome<tls_identity> load_pairing_identity(std::string_view certificate_pem, std::string_view key_pem) {
  ERR_clear_error();
  tls_identity id;
  {
    auto bio = read_only_bio(certificate_pem);
    if (!bio) return identity_failure("certificate buffer unusable");
    id.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!id.certificate) return identity_failure("certificate unreadable (PEM expected): " + openssl_error("no data"));
  }
  {
    auto bio = read_only_bio(key_pem);
    if (!bio) return identity_failure("key buffer unusable");
    // Reads PKCS#1 and PKCS#8 alike: libimobiledevice and macOS write the former.
    id.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    if (!id.key) {
      return identity_failure("private key unreadable (PEM, PKCS#1 or PKCS#8, expected): " + openssl_error("no data"));
    }
  }
  if (X509_check_private_key(id.certificate.get(), id.key.get()) != 1) {
    return identity_failure("private key does not match the certificate: " + openssl_error("mismatch"));
  }
  ERR_clear_error();
  return id;
}

core::outcome<asio::ssl::context> make_tls_context(const tls_identity& identity) {
  ERR_clear_error();
  auto failure = [](std::string_view fallback) {
    return core::fail(fmt::format("TLS connector build: {}", openssl_error(fallback)));
  };
  boost::system::error_code ec;
  std::optional<asio::ssl::context> ctx;
  try {
    ctx.emplace(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return core::fail(fmt::format("TLS connector build: {}", e.code().message()));
  }
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return failure("cannot set the minimum version");
  // libimobiledevice signs host certificates with SHA-1, which OpenSSL 3 refuses to present at
  // security level 1 and above; libimobiledevice itself runs its sessions at level 0.
  SSL_CTX_set_security_level(raw, 0);
  // The phone's certificate is signed by the pairing's root, not by a public CA.
  ctx->set_verify_mode(asio::ssl::verify_none, ec);
  if (ec) return core::fail(fmt::format("TLS connector build: {}", ec.message()));
  if (SSL_CTX_use_certificate(raw, identity.certificate.get()) != 1) return failure("certificate refused");
  if (SSL_CTX_use_PrivateKey(raw, identity.key.get()) != 1) return failure("private key refused");
  return std::move(*ctx);
}

awaitable<core::outcome<void>> tls_handshake(tls_stream& stream, std::chrono::milliseconds limit) {
  // Server name indication; the name is never compared with the phone's certificate.
  if (SSL_set_tlsext_host_name(stream.native_handle(), "localhost") != 1) {
    co_return core::fail(fmt::format("TLS handshake with device failed: {}", openssl_error("cannot set the server name")));
  }
  auto [ec] = co_await within_bound(
      limit, stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable)));
  if (ec) co_return core::fail(fmt::format("TLS handshake with device failed: {}", io_error_text(ec, limit)));
  co_return core::outcome<void>{};
}

}  // namespace zavrik_agent::ios::syscfg
