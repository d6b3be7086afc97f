#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {

std::string text_field(const json& frame, std::string_view key) {
  if (!frame.is_object()) return {};
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::uint64_t> integer_field(const json& frame, std::string_view key) {
  if (!frame.is_object()) return std::nullopt;
  auto it = frame.find(key);
  if (it == frame.end()) return std::nullopt;
  // nlohmann keeps non-negative integers unsigned; a negative one is signed, a fraction a float.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> u32_field(const json& frame, std::string_view key) {
  auto v = integer_field(frame, key);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
}

json error_frame(std::string reason) { return json{{"type", "error"}, {"reason", std::move(reason)}}; }

json install_error_frame(std::string udid, std::string error) {
  return json{{"type", "install_error"}, {"udid", std::move(udid)}, {"error", std::move(error)}};
}

json auth_ok_frame() { return json{{"type", "auth_ok"}, {"agent_version", AGENT_VERSION}, {"platform", "macos"}}; }
json auth_error_frame() { return json{{"type", "auth_error"}, {"reason", "invalid_token"}}; }
json pong_frame() { return json{{"type", "pong"}}; }

}  // namespace zavrik_agent::ws_server
