// verify_token, two ways per input:
//  - the input as a token: whatever it accepts obeys every rule, checked here independently;
//  - the input as "HEADER\nPAYLOAD" JSON, encoded and signed with the right key: it is
//    accepted exactly when the two texts obey the rules, so a claim rule that is too lax or
//    too strict shows, not only a forged signature.
// Long inputs matter here (a deeply nested header): run with -max_len of a few MB.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/json_text.hpp"
#include "fuzz_check.hpp"
#include "ws_server/jwt.hpp"

namespace {

using zavrik_agent::core::json;
namespace ws = zavrik_agent::ws_server;

constexpr std::string_view secret = "zavrik-test-secret";
constexpr std::int64_t now = 1750000000;  // the fixture tokens' clock

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::string hs256(std::string_view input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// The claims the rules give to a header and payload text, or none when a rule refuses them.
std::optional<ws::AgentClaims> expected_claims(std::string_view header_text, std::string_view payload_text) {
  auto header = zavrik_agent::core::parse_json(header_text);
  if (!header || !header->is_object()) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || *alg != "HS256" || header->contains("crit")) return std::nullopt;
  auto payload = zavrik_agent::core::parse_json(payload_text);
  if (!payload || !payload->is_object() || payload->contains("aud")) return std::nullopt;
  auto exp = payload->find("exp");
  if (exp == payload->end()) return std::nullopt;
  std::uint64_t exp_value = 0;
  if (exp->is_number_unsigned()) {
    exp_value = exp->get<std::uint64_t>();
  } else if (!(exp->is_number_integer() && exp->get<std::int64_t>() == 0)) {
    return std::nullopt;
  }
  // Accepted up to the leeway after its expiry.
  if (exp_value < static_cast<std::uint64_t>(now - ws::TOKEN_LEEWAY)) return std::nullopt;
  ws::AgentClaims claims;
  claims.exp = exp_value;
  for (auto [key, field] : {std::pair{"sub", &claims.sub}, std::pair{"tenant_id", &claims.tenant_id},
                            std::pair{"user_id", &claims.user_id}}) {
    auto it = payload->find(key);
    if (it == payload->end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return claims;
}

bool same(const ws::AgentClaims& a, const ws::AgentClaims& b) {
  return a.sub == b.sub && a.tenant_id == b.tenant_id && a.user_id == b.user_id && a.exp == b.exp;
}

void check_token(std::string_view token) {
  auto result = ws::verify_token(token, secret, now);
  if (!result) {
    FUZZ_CHECK(!result.error().empty());
    return;
  }
  // Three parts, each in the one base64url spelling of its bytes.
  auto first = token.find('.');
  FUZZ_CHECK(first != std::string_view::npos);
  auto second = token.find('.', first + 1);
  FUZZ_CHECK(second != std::string_view::npos);
  FUZZ_CHECK(token.find('.', second + 1) == std::string_view::npos);
  std::string_view parts[] = {token.substr(0, first), token.substr(first + 1, second - first - 1),
                              token.substr(second + 1)};
  std::string decoded[3];
  for (int i = 0; i < 3; ++i) {
    auto bytes = ws::base64url_decode(parts[i]);
    FUZZ_CHECK(bytes.has_value());
    FUZZ_CHECK(base64url(*bytes) == parts[i]);
    decoded[i] = std::move(*bytes);
  }
  FUZZ_CHECK(decoded[2] == hs256(token.substr(0, second)));
  auto expected = expected_claims(decoded[0], decoded[1]);
  FUZZ_CHECK(expected.has_value());
  FUZZ_CHECK(same(*expected, *result));
}

void check_signed(std::string_view input) {
  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return;
  auto header = input.substr(0, newline), payload = input.substr(newline + 1);
  std::string signing_input = base64url(header) + "." + base64url(payload);
  std::string token = signing_input + "." + base64url(hs256(signing_input));
  auto result = ws::verify_token(token, secret, now);
  auto expected = expected_claims(header, payload);
  FUZZ_CHECK(result.has_value() == expected.has_value());
  if (result) FUZZ_CHECK(same(*expected, *result));
  check_token(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = zavrik_agent::fuzz::as_text(data, size);
  check_token(input);
  check_signed(input);
  if (auto bytes = ws::base64url_decode(input)) FUZZ_CHECK(base64url(*bytes) == input);
  return 0;
}
