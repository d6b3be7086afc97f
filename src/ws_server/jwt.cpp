#include "ws_server/jwt.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/json_text.hpp"

namespace zavrik_agent::ws_server {

namespace {

using nlohmann::json;

constexpr std::string_view base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < base64url_alphabet.size(); ++i)
    table[static_cast<unsigned char>(base64url_alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto decode_table = make_decode_table();

std::vector<std::string_view> split_dots(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      return parts;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
}

// Reads `key` of `object` as a text claim.
core::outcome<std::string> text_claim(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return core::fail(std::string("claim '") + key + "' is missing");
  if (!it->is_string()) return core::fail(std::string("claim '") + key + "' must be a text");
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto v = decode_table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that each byte string has exactly one encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

core::outcome<AgentClaims> verify_token(std::string_view token, std::string_view secret,
                                        std::int64_t now_unix) {
  if (token.empty()) return core::fail("token is empty");
  // An empty key would let anyone sign; start-up refuses one, this is a second guard.
  if (secret.empty()) return core::fail("secret is empty");

  auto parts = split_dots(token);
  if (parts.size() != 3)
    return core::fail("token must have three parts separated by '.', it has " +
                      std::to_string(parts.size()));

  auto header_bytes = base64url_decode(parts[0]);
  if (!header_bytes) return core::fail("header is not valid base64url");
  auto payload_bytes = base64url_decode(parts[1]);
  if (!payload_bytes) return core::fail("payload is not valid base64url");
  auto signature = base64url_decode(parts[2]);
  if (!signature) return core::fail("signature is not valid base64url");

  // core::parse_json, not nlohmann's own: that one stops at a NUL byte and skips a leading
  // byte-order mark, so it would take '{"alg":"HS256"}\0anything' for a header.
  auto parsed_header = core::parse_json(*header_bytes);
  if (!parsed_header || !parsed_header->is_object()) return core::fail("header is not a JSON object");
  const json& header = *parsed_header;
  // The declared algorithm decides nothing: only HS256 is ever computed, and a token
  // that says otherwise is refused even if its bytes would verify.
  auto alg = header.find("alg");
  if (alg == header.end()) return core::fail("header has no alg; only HS256 is accepted");
  // The refusal names the value's type, never its text form: writing out a value nested
  // hundreds of thousands deep recurses once per level and overflows the stack.
  if (!alg->is_string())
    return core::fail(std::string("header alg is ") + alg->type_name() + ", not a text; only HS256 is accepted");
  if (alg->get_ref<const std::string&>() != "HS256")
    return core::fail("header alg '" + alg->get<std::string>() + "' is not accepted; only HS256 is");
  if (header.contains("crit"))
    return core::fail("header declares critical extensions (crit); none is supported");

  // Signed bytes are the first two parts exactly as they arrived.
  auto signing_input = token.substr(0, parts[0].size() + 1 + parts[1].size());
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
           mac.data(), &mac_len) == nullptr)
    return core::fail("HMAC-SHA256 could not be computed");
  if (signature->size() != mac_len ||
      CRYPTO_memcmp(signature->data(), mac.data(), mac_len) != 0)
    return core::fail("signature does not match");

  auto parsed_payload = core::parse_json(*payload_bytes);
  if (!parsed_payload || !parsed_payload->is_object()) return core::fail("payload is not a JSON object");
  const json& payload = *parsed_payload;

  // No audience is configured, so any "aud" at all, even empty or null, is refused.
  if (payload.contains("aud")) return core::fail("aud claim is present; no audience is accepted");

  auto exp_it = payload.find("exp");
  if (exp_it == payload.end()) return core::fail("exp claim is missing");
  // nlohmann stores non-negative integers as unsigned; "-0" is the one signed zero.
  bool non_negative_integer =
      exp_it->is_number_unsigned() ||
      (exp_it->is_number_integer() && exp_it->get<std::int64_t>() == 0);
  if (!non_negative_integer) return core::fail("exp claim must be a non-negative integer");
  auto exp = exp_it->get<std::uint64_t>();
  // exp < now - leeway, without wrapping when now is below the leeway.
  if (now_unix >= TOKEN_LEEWAY && exp < static_cast<std::uint64_t>(now_unix - TOKEN_LEEWAY))
    return core::fail("token expired at " + std::to_string(exp) + ", " +
                      std::to_string(static_cast<std::uint64_t>(now_unix) - exp) +
                      " s before now");

  AgentClaims claims;
  claims.exp = exp;
  auto sub = text_claim(payload, "sub");
  if (!sub) return sub.take_failure();
  claims.sub = std::move(*sub);
  auto tenant_id = text_claim(payload, "tenant_id");
  if (!tenant_id) return tenant_id.take_failure();
  claims.tenant_id = std::move(*tenant_id);
  auto user_id = text_claim(payload, "user_id");
  if (!user_id) return user_id.take_failure();
  claims.user_id = std::move(*user_id);
  return claims;
}

core::outcome<AgentClaims> verify_token(std::string_view token, std::string_view secret) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return verify_token(token, secret, static_cast<std::int64_t>(now));
}

}  // namespace zavrik_agent::ws_server
