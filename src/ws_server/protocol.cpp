/*
 * Builds the JSON frames of the dashboard protocol and sends them through a FrameSender in three
 * ways: awaiting a place in the queue, posting, or offering without waiting. It also reads typed
 * fields out of incoming frames, answering an empty string or nothing when a field is absent or of
 * the wrong kind. Frame builders are plain functions of their arguments; frames of the same shape
 * share small helpers, so that, for example, every result frame spells its status as "ok" or
 * "error".
 */
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {

// The result of the send is discarded, so a caller cannot tell a queued frame from a refused one.
awaitable<void> queue_frame(const core::FrameSender& sender, const json& frame) {
  (void)co_await sender.send(core::to_json_text(frame));
}

void post_frame(const core::FrameSender& sender, const json& frame) { sender.post(core::to_json_text(frame)); }

// The offer's result is discarded, so a frame that is not taken is lost without notice.
void offer_frame(const core::FrameSender& sender, const json& frame) { (void)sender.offer(core::to_json_text(frame)); }

// Returns an empty string for a non-object frame, a missing key or a non-string value, so an empty
// value and an absent one look the same to the caller; a number 5 under the key gives "".
std::string text_field(const json& frame, std::string_view key) {
  if (!frame.is_object()) return {};
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Accepts only whole non-negative numbers: 7 gives 7, while -3, 2.5 and the string "7" all give
// nothing.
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
  // Keeps the low 32 bits instead of rejecting a larger value: 4294967301 (2^32 + 5) becomes 5.
  return static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
}

// Flattens a DeviceInfo into the keys the dashboard reads, always with platform "ios";
// needs_pairing is added only when asked for, and device_connected_frame passes false, so its
// frame omits it.
json device_object(const DeviceInfo& d, bool with_needs_pairing) {
  json j = {
      {"udid", d.udid},
      {"model", d.model},
      {"device_name", d.device_name},
      {"os_version", d.os_version},
      {"serial_number", d.serial_number},
      {"imei", d.imei},
      {"region", d.region},
      {"fmip_locked", d.fmip_locked},
      {"color", d.color},
      {"battery_level", core::json_number(d.battery_level)},
      {"battery_health_pct", core::json_optional(d.battery_health_pct)},
      {"battery_cycle_count", core::json_optional(d.battery_cycle_count)},
      {"battery_design_capacity_mah", core::json_optional(d.battery_design_capacity_mah)},
      {"companion_installed", d.companion_installed},
      {"developer_mode_enabled", core::json_optional(d.developer_mode_enabled)},
      {"activated", d.activated},
      {"model_number", d.model_number},
      {"baseband_version", d.baseband_version},
      {"wifi_address", d.wifi_address},
      {"bluetooth_address", d.bluetooth_address},
      {"battery_serial", core::json_optional(d.battery_serial)},
      {"battery_manufacture_year", core::json_optional(d.battery_manufacture_year)},
      {"platform", "ios"},
  };
  if (with_needs_pairing) j["needs_pairing"] = d.needs_pairing;
  return j;
}

namespace {

// Shared shapes: a bare udid frame, one that adds a message, and a result frame whose status is
// "ok" for true and "error" for false.
json udid_frame(std::string_view type, std::string_view udid) { return json{{"type", type}, {"udid", udid}}; }

json udid_message_frame(std::string_view type, std::string_view udid, std::string_view message) {
  return json{{"type", type}, {"udid", udid}, {"message", message}};
}

json outcome_frame(std::string_view type, std::string_view udid, bool ok, std::string_view message) {
  return json{{"type", type}, {"udid", udid}, {"status", ok ? "ok" : "error"}, {"message", message}};
}

}  // namespace

// The agent names its own platform "macos" here, while each device object says "ios".
json auth_ok_frame() { return json{{"type", "auth_ok"}, {"agent_version", AGENT_VERSION}, {"platform", "macos"}}; }
json auth_error_frame() { return json{{"type", "auth_error"}, {"reason", "invalid_token"}}; }
json pong_frame() { return json{{"type", "pong"}}; }
json error_frame(std::string reason) { return json{{"type", "error"}, {"reason", std::move(reason)}}; }

// Devices keep the order of the vector, and an empty vector still sends "items" as an empty array.
json devices_frame(const std::vector<DeviceInfo>& devices) {
  json items = json::array();
  for (const auto& d : devices) items.push_back(device_object(d));
  return json{{"type", "devices"}, {"items", std::move(items)}};
}

json test_started_frame(std::string_view udid, std::string_view test_code) {
  return json{{"type", "test_started"}, {"udid", udid}, {"test_code", test_code}};
}

json device_connected_frame(const DeviceInfo& device) {
  json j = device_object(device, false);
  // Set after the device keys, so "type" joins the same flat object rather than wrapping it.
  j["type"] = "device_connected";
  return j;
}
json device_disconnected_frame(std::string_view udid) { return udid_frame("device_disconnected", udid); }
json device_pairing_required_frame(std::string_view udid, std::string_view message) {
  return udid_message_frame("device_pairing_required", udid, message);
}
json device_paired_frame(std::string_view udid) { return udid_frame("device_paired", udid); }
json device_pairing_failed_frame(std::string_view udid, std::string_view message, std::string_view reason) {
  return json{{"type", "device_pairing_failed"}, {"udid", udid}, {"message", message}, {"reason", reason}};
}
json setup_status_frame(std::string_view step, std::string_view message) {
  return json{{"type", "setup_status"}, {"step", step}, {"message", message}};
}

json companion_connected_frame(std::string_view udid) { return udid_frame("companion_connected", udid); }
json companion_disconnected_frame(std::string_view udid) { return udid_frame("companion_disconnected", udid); }
json companion_setup_failed_frame(std::string_view udid, std::string_view message) {
  return udid_message_frame("companion_setup_failed", udid, message);
}
json companion_progress_frame(std::string_view udid, std::string_view test_code, double progress) {
  return json{{"type", "test_progress"}, {"udid", udid}, {"test_code", test_code}, {"progress", core::json_number(progress)}};
}
json relayed_test_result_frame(std::string_view udid, std::string_view test_code, std::string_view status,
                               const std::map<std::string, std::string>& raw) {
  // Starts as an explicit object, so an empty map still sends "raw" as {} and not null.
  json r = json::object();
  for (const auto& [k, v] : raw) r[k] = v;
  return json{{"type", "test_result"}, {"udid", udid}, {"test_code", test_code}, {"status", status}, {"raw", std::move(r)}};
}
// Its status is always "error", and the reason sits inside raw, where a relayed result keeps the
// fields it was given.
json synthesized_test_result_frame(std::string_view udid, std::string_view test_code,
                                   std::string_view measured_value, std::string_view reason) {
  return json{{"type", "test_result"},
              {"udid", udid},
              {"test_code", test_code},
              {"status", "error"},
              {"measured_value", measured_value},
              {"raw", json{{"reason", reason}}}};
}

json device_init_progress_frame(std::string_view udid, std::string_view step, std::string_view message) {
  return json{{"type", "device_init_progress"}, {"udid", udid}, {"step", step}, {"message", message}};
}
json device_init_result_frame(std::string_view udid, bool ok, std::string_view message) {
  return outcome_frame("device_init_result", udid, ok, message);
}
json device_erase_progress_frame(std::string_view udid, std::string_view message) {
  return udid_message_frame("device_erase_progress", udid, message);
}
json device_erase_result_frame(std::string_view udid, bool ok, std::string_view message) {
  return outcome_frame("device_erase_result", udid, ok, message);
}
json dev_mode_progress_frame(std::string_view udid, std::string_view message) {
  return udid_message_frame("dev_mode_progress", udid, message);
}
json dev_mode_result_frame(std::string_view udid, bool enabled, std::string_view message) {
  // developer_mode_enabled repeats the outcome, so status "ok" always comes with true.
  json j = outcome_frame("dev_mode_result", udid, enabled, message);
  j["developer_mode_enabled"] = enabled;
  return j;
}

json known_networks_frame(const std::vector<host_wifi::known_network>& networks) {
  json ssids = json::array();
  // One object per known network, in the given order.
  for (const auto& n : networks) {
    ssids.push_back(json{{"ssid", n.ssid}, {"has_password", n.has_password}, {"selected", n.selected}});
  }
  return json{{"type", "known_networks"}, {"ssids", std::move(ssids)}};
}
json wifi_network_unknown_frame(std::string_view udid) { return udid_frame("wifi_network_unknown", udid); }
json wifi_error_frame(std::string_view udid, std::string_view reason) {
  return json{{"type", "wifi_error"}, {"udid", udid}, {"reason", reason}};
}
json wifi_status_frame(std::string_view udid, bool connected) {
  return json{{"type", "wifi_status"}, {"udid", udid}, {"connected", connected}};
}

json install_error_frame(std::string_view udid, std::string_view error) {
  return json{{"type", "install_error"}, {"udid", udid}, {"error", error}};
}
json install_started_frame(std::string_view udid) { return udid_frame("install_started", udid); }
json install_progress_frame(std::string_view udid, float progress) {
  return json{{"type", "install_progress"}, {"udid", udid}, {"progress", core::json_number(progress)}};
}
json install_result_frame(std::string_view udid, const std::optional<std::string>& error, std::string_view logs,
                          std::uint64_t duration_ms) {
  // Status follows only whether an error is present: any value, even an empty string, means
  // "error", and only then is the error key added.
  json j = {{"type", "install_result"},
            {"udid", udid},
            {"status", error ? "error" : "success"},
            {"logs", logs},
            {"duration_ms", duration_ms}};
  if (error) j["error"] = *error;
  return j;
}

}  // namespace zavrik_agent::ws_server
