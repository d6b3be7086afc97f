// Which libcurl may have SSL_CERT_FILE's CAs added through the TLS-context hook: only one whose
// TLS is the OpenSSL release this program links; every other is given the bundle as CA file.
#include <gtest/gtest.h>

#include "companion_grant/ca_bundle.hpp"

namespace zavrik_agent::companion_grant {
namespace {

TEST(extra_ca_route, only_the_linked_open_ssl_release_gets_the_hook) {
  constexpr std::string_view linked = "OpenSSL 3.0.11 19 Sep 2023";
  struct row {
    const char* name;
    std::optional<std::string_view> curl_tls;
    std::string_view linked;
    extra_ca_route route;
  } rows[] = {
      {"Debian's libcurl on the same OpenSSL", "OpenSSL/3.0.11", linked, extra_ca_route::ssl_ctx_hook},
      {"another patch release of it", "OpenSSL/3.0.13", linked, extra_ca_route::ssl_ctx_hook},
      {"a QUIC-enabled build of it", "OpenSSL/3.0.11+quic", linked, extra_ca_route::ssl_ctx_hook},
      {"another minor release", "OpenSSL/3.2.1", linked, extra_ca_route::ca_file},
      {"another major release", "OpenSSL/1.1.1w", linked, extra_ca_route::ca_file},
      {"minor 0 against minor 10", "OpenSSL/3.0.1", "OpenSSL 3.10.0 1 Jan 2030", extra_ca_route::ca_file},
      {"Apple's libcurl on LibreSSL", "LibreSSL/3.3.6", linked, extra_ca_route::ca_file},
      {"Apple's with Secure Transport beside LibreSSL", "(SecureTransport) LibreSSL/3.3.6", linked,
       extra_ca_route::ca_file},
      {"Secure Transport in use, OpenSSL beside it", "SecureTransport (OpenSSL/3.0.11)", linked,
       extra_ca_route::ca_file},
      {"OpenSSL in use, Secure Transport beside it", "(SecureTransport) OpenSSL/3.0.11", linked,
       extra_ca_route::ssl_ctx_hook},
      {"GnuTLS", "GnuTLS/3.7.9", linked, extra_ca_route::ca_file},
      {"BoringSSL", "BoringSSL", linked, extra_ca_route::ca_file},
      {"no TLS at all", std::nullopt, linked, extra_ca_route::ca_file},
      {"an empty text", "", linked, extra_ca_route::ca_file},
      {"two back-ends, neither marked", "OpenSSL/3.0.11 GnuTLS/3.7.9", linked, extra_ca_route::ca_file},
      {"a lower-case name", "openssl/3.0.11", linked, extra_ca_route::ca_file},
      {"no version after the name", "OpenSSL/", linked, extra_ca_route::ca_file},
      {"linked text not OpenSSL", "OpenSSL/3.0.11", "LibreSSL 3.3.6", extra_ca_route::ca_file},
      {"linked text without a version", "OpenSSL/3.0.11", "OpenSSL", extra_ca_route::ca_file},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(choose_extra_ca_route(r.curl_tls, r.linked), r.route) << r.name;
  }
}

}  // namespace
}  // namespace zavrik_agent::companion_grant
