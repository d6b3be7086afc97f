#include "support/tokens.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace zavrik_agent::test_support {

std::string base64url_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::string make_token(const std::string& secret, const std::string& tenant_id) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  std::string head = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  nlohmann::json claims = {{"sub", "dashboard-session"}, {"tenant_id", tenant_id}, {"user_id", "user-7"}, {"exp", exp}};
  std::string body = base64url_encode(claims.dump());
  std::string input = head + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + base64url_encode(std::string(reinterpret_cast<char*>(mac), len));
}

}  // namespace zavrik_agent::test_support
