#pragma once
// Verifier of the dashboard's tokens: compact JWS, HS256 only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace zavrik_agent::ws_server {

// Seconds a token stays accepted after its "exp".
inline constexpr std::int64_t TOKEN_LEEWAY = 60;

// The claims a valid dashboard token must carry; any other claim is ignored.
struct AgentClaims {
  std::string sub;
  std::string tenant_id;
  std::string user_id;
  std::uint64_t exp = 0;  // seconds since 1970-01-01 UTC
};

// Checks `token` against the HMAC key `secret` (its bytes as given, never trimmed) at
// `now_unix` seconds. The failure text says why, for tests and debugging; callers must
// not show it to the dashboard.
core::outcome<AgentClaims> verify_token(std::string_view token, std::string_view secret,
                                        std::int64_t now_unix);

// The same at the current system time.
core::outcome<AgentClaims> verify_token(std::string_view token, std::string_view secret);

// Strict base64url (RFC 4648 section 5) without padding: only the 64 letters of the
// alphabet, no length of the form 4n+1, unused trailing bits zero. None otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zavrik_agent::ws_server
