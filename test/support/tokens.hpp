#pragma once
// Dashboard tokens signed at test time (HS256), for tests that must authenticate a session.

#include <cstdint>
#include <string>
#include <string_view>

namespace zavrik_agent::test_support {

// A token for `secret` carrying the four claims, valid for an hour from now.
std::string make_token(const std::string& secret, const std::string& tenant_id = "tenant-42");

// Base64url without padding, for tokens put together by hand.
std::string base64url_encode(std::string_view bytes);

}  // namespace zavrik_agent::test_support
