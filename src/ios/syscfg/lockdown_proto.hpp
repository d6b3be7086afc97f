#pragma once
// The lockdown wire format, on the lockdown port and on the services it starts:
// a 4-byte big-endian body length, then a property-list body (XML when sent, XML or binary read).
// Pure functions, so framing and reply checks can be tested without a socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "core/plist.hpp"

namespace zavrik_agent::ios::syscfg {

inline constexpr std::uint16_t LOCKDOWN_PORT = 62078;
inline constexpr std::size_t LOCKDOWN_LENGTH_SIZE = 4;  // the prefix counts the body only
// A peer may claim any length; frames above this are refused instead of allocated.
inline constexpr std::uint32_t LOCKDOWN_MAX_FRAME = 64u << 20;

inline constexpr std::string_view DIAGNOSTICS_RELAY_SERVICE = "com.apple.mobile.diagnostics_relay";

std::array<unsigned char, LOCKDOWN_LENGTH_SIZE> encode_lockdown_length(std::uint32_t length);
std::uint32_t decode_lockdown_length(const std::array<unsigned char, LOCKDOWN_LENGTH_SIZE>& bytes);

// The body size of a received prefix: "lockdown read body: frame too large ({} bytes)" above the cap.
core::outcome<std::size_t> lockdown_body_size(std::uint32_t length);

// The dictionary {"Request": name}.
core::plist::value lockdown_request(std::string_view name);
core::plist::value start_session_request(std::string_view host_id);
core::plist::value start_service_request(std::string_view service);

// "{request}: device error: {Error}" when the reply is a dictionary with a text "Error".
std::optional<std::string> check_lockdown_error(core::plist::node_ref reply, std::string_view request);

// The QueryType reply's "Type" as the log shows it: Some("text"), or None.
std::string query_type_for_log(core::plist::node_ref reply);

// The StartService reply's "Port" as received; its low 16 bits are the service port.
core::outcome<std::uint64_t> start_service_port(core::plist::node_ref reply);

}  // namespace zavrik_agent::ios::syscfg
