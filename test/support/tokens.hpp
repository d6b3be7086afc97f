#pragma once
// Dashboard tokens signed at test time (HS256), for tests that must authenticate a session.

#include <cstdint>
#include <string>

namespace zavrik_agent::test_support {

// A token for `secret` carrying the four claims, valid for an hour from now.
std::string make_token(const std::string& secret, const std::string& tenant_id = "tenant-42");

}  // namespace zavrik_agent::test_support
