#pragma once
// The local grant backend (test/fixtures/backend/backend.py) as a child process, for unit
// tests of the backend client.
//
//   local_backend b(json::array({{{"method", "POST"}, {"path", "/v1/companion-grants"}, {"json", grant}}}));
//   ... request_grant(b.base_url(), ...) ...
//   EXPECT_EQ(b.requests()[0]["authorization"], "Bearer t");

#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::test_support {

// A CA made now with openssl, a server certificate it signed for 127.0.0.1, and another it
// signed for the name other.test alone.
struct test_ca {
  std::string ca_pem, server_pem, server_key;
  std::string other_pem, other_key;
};
test_ca make_test_ca(const std::filesystem::path& dir);

class local_backend {
 public:
  // Starts the server with `routes` (see backend.py); with `ca`, it speaks HTTPS (and, with
  // `plain_too`, plain HTTP on the same port to a client that does not start TLS). `other_name`
  // serves the certificate for other.test.
  explicit local_backend(const core::json& routes, const test_ca* ca = nullptr, bool plain_too = false,
                         bool other_name = false);
  ~local_backend();
  local_backend(const local_backend&) = delete;
  local_backend& operator=(const local_backend&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  // Every request received so far: method, target, path, host, authorization, body.
  std::vector<core::json> requests() const;

 private:
  temp_dir dir_{"zavrik-backend"};
  bool tls_ = false;
  int pid_ = -1;
  int port_ = 0;
};

// The body the backend generates for "body_size": bytes 0..255 repeated.
std::string pattern_bytes(std::size_t size);
std::string sha256_hex(std::string_view bytes);

}  // namespace zavrik_agent::test_support
