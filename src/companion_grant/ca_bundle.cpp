/*
 * Reads further CA certificates from SSL_CERT_FILE and chooses how libcurl gets them.
 * choose_extra_ca_route picks the context hook only when libcurl's one active TLS back-end and the
 * linked OpenSSL share a major and minor release, both read by openssl_release. load_extra_cas
 * fills an extra_cas, whose certificates add_extra_cas puts into an SSL_CTX's store. Both clear
 * OpenSSL's error queue so later calls see no leftover errors.
 */
#include "companion_grant/ca_bundle.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <utility>

#include "core/env.hpp"

namespace zavrik_agent::companion_grant {
namespace {

// "3.0" of "OpenSSL/3.0.11" or "OpenSSL 3.0.11 …": the major and minor release after `prefix`.
std::optional<std::pair<unsigned, unsigned>> openssl_release(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  unsigned parts[2] = {0, 0};
  for (unsigned& part : parts) {
    std::size_t digits = 0;
    // At most four digits a part, so `part` cannot overflow. For "3.0.11" after the prefix, the
    // major is 3, the dot is consumed, the minor is 0, and ".11" is ignored.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      part = part * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    // A dot is required only after the major; anything may follow the minor.
    if (&part == &parts[0]) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  return std::pair{parts[0], parts[1]};
}

}  // namespace

// For "OpenSSL/3.0.11 (SecureTransport)" the active word is "OpenSSL/3.0.11", which gives (3,0); a
// linked "OpenSSL 3.0.11 19 Sep 2023" also gives (3,0), so the hook is chosen.
extra_ca_route choose_extra_ca_route(std::optional<std::string_view> curl_ssl_version, std::string_view linked_openssl) {
  if (!curl_ssl_version) return extra_ca_route::ca_file;
  // The back-end in use: the one word not in parentheses.
  std::optional<std::string_view> active;
  std::string_view rest = *curl_ssl_version;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    // Double spaces give empty words; a word in parentheses names a back-end not in use.
    if (word.empty() || word.starts_with('(')) continue;
    if (active) return extra_ca_route::ca_file;  // two candidates: not sure which
    active = word;
  }
  if (!active) return extra_ca_route::ca_file;
  auto theirs = openssl_release(*active, "OpenSSL/");
  auto ours = openssl_release(linked_openssl, "OpenSSL ");
  return theirs && ours && *theirs == *ours ? extra_ca_route::ssl_ctx_hook : extra_ca_route::ca_file;
}

extra_cas load_extra_cas() {
  extra_cas out;
  auto path = core::env_bytes("SSL_CERT_FILE");
  // Unset or empty leaves path, certs and error all empty.
  if (!path || path->empty()) return out;
  out.path = *path;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path->c_str(), "r"), BIO_free);
  if (!bio) {
    out.error = "SSL_CERT_FILE " + *path + ": file not readable";
    return out;
  }
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.certs.emplace_back(x);
  ERR_clear_error();  // the end of the file reads as an error
  if (out.certs.empty()) out.error = "SSL_CERT_FILE " + *path + ": no PEM certificate in it";
  return out;
}

void add_extra_cas(void* ssl_ctx, const extra_cas& cas) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& c : cas.certs) {
    // A certificate already in the store is not an error.
    X509_STORE_add_cert(store, c.get());
  }
  ERR_clear_error();
}

}  // namespace zavrik_agent::companion_grant
