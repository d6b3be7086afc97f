#pragma once
// SSL_CERT_FILE's further trusted CAs for the backend client, and which way they reach libcurl.

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrik_agent::companion_grant {

// Which way SSL_CERT_FILE's CAs reach libcurl. Only a libcurl whose TLS is the OpenSSL this
// program links may have them added to its TLS context by the hook, which calls that OpenSSL on
// the context: any other (Apple's libcurl on LibreSSL or Secure Transport, a GnuTLS build, another
// OpenSSL release) is given the bundle as its CA file instead.
enum class extra_ca_route { ssl_ctx_hook, ca_file };
// `curl_ssl_version` is curl_version_info's ssl_version (none when libcurl has no TLS); in a build
// with several TLS back-ends the one in use is the one not in parentheses. `linked_openssl` is
// OpenSSL_version(OPENSSL_VERSION) of this program ("OpenSSL 3.0.11 19 Sep 2023"). The hook needs
// the same major and minor release.
extra_ca_route choose_extra_ca_route(std::optional<std::string_view> curl_ssl_version, std::string_view linked_openssl);

struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;

// The certificates of SSL_CERT_FILE: none when it is unset or empty, a failure text when it
// names nothing readable.
struct extra_cas {
  std::optional<std::string> path;
  std::vector<x509_ptr> certs;
  std::optional<std::string> error;
};

// Reads SSL_CERT_FILE now: each request reads it afresh.
extra_cas load_extra_cas();

// Adds the certificates to the store of `ssl_ctx`, an SSL_CTX of the linked OpenSSL.
void add_extra_cas(void* ssl_ctx, const extra_cas& cas);

}  // namespace zavrik_agent::companion_grant
