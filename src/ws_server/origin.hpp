#pragma once
// The dashboard origin rule.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrik_agent::ws_server {

// True when a handshake with this Origin header (none when absent) is accepted: no header,
// a value that is not visible ASCII, or a byte-for-byte match of an allowed origin.
bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed);

// The exact response to a rejected origin.
inline constexpr std::string_view ORIGIN_REJECTED_RESPONSE = "HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed";
inline constexpr std::string_view ORIGIN_REJECTED_ERROR = "HTTP error: 403 Forbidden";

}  // namespace zavrik_agent::ws_server
