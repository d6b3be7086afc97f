#include "ios/syscfg/lockdown_proto.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace zavrik_agent::ios::syscfg {

std::array<unsigned char, LOCKDOWN_LENGTH_SIZE> encode_lockdown_length(std::uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

std::uint32_t decode_lockdown_length(const std::array<unsigned char, LOCKDOWN_LENGTH_SIZE>& b) {
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
}

core::outcome<std::size_t> lockdown_body_size(std::uint32_t length) {
  if (length > LOCKDOWN_MAX_FRAME) return core::fail(fmt::format("lockdown read body: frame too large ({} bytes)", length));
  return static_cast<std::size_t>(length);
}

core::plist::value lockdown_request(std::string_view name) {
  auto d = core::plist::value::dict();
  d.set("Request", core::plist::value::string(name));
  return d;
}

core::plist::value start_session_request(std::string_view host_id) {
  auto d = lockdown_request("StartSession");
  d.set("HostID", core::plist::value::string(host_id));
  return d;
}

core::plist::value start_service_request(std::string_view service) {
  auto d = lockdown_request("StartService");
  d.set("Service", core::plist::value::string(service));
  return d;
}

std::optional<std::string> check_lockdown_error(core::plist::node_ref reply, std::string_view request) {
  auto error = reply.get("Error").string_value();
  if (!error) return std::nullopt;
  return fmt::format("{}: device error: {}", request, *error);
}

std::string query_type_for_log(core::plist::node_ref reply) {
  auto type = reply.get("Type").string_value();
  if (!type) return "None";
  return "Some(" + core::debug_quoted(*type) + ")";
}

core::outcome<std::uint64_t> start_service_port(core::plist::node_ref reply) {
  auto port = reply.get("Port").uint_value();
  if (!port) return core::fail("StartService: no Port in response");
  return *port;
}

}  // namespace zavrik_agent::ios::syscfg
