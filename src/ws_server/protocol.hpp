#pragma once
// The dashboard's wire contract: reading its frames leniently, and building every frame that
// the agent service sends (the host tests' "test_progress"/"test_result" are subsystem 1's,
// tests/result.hpp). Frames are nlohmann's default json, so keys come out in byte order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/json_text.hpp"
#include "host_wifi/host_wifi.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/lockdown/macos/devmode.hpp"

namespace zavrik_agent::ws_server {

using core::json;
using ios::lockdown::macos::DeviceInfo;

inline constexpr std::string_view AGENT_VERSION = "0.1.0";
inline constexpr std::uint32_t DEFAULT_TEST_TIMEOUT = 30;

// The developer-mode texts that more than one task shows.
using ios::lockdown::macos::DEV_MODE_OFF_TEXT;
inline constexpr std::string_view DEV_MODE_ENABLING_TEXT =
    "Modalità Sviluppatore in attivazione — il device si riavvierà. Lascia il cavo collegato…";
inline constexpr std::string_view DEV_MODE_ENABLED_TEXT =
    "Modalità Sviluppatore attivata. Preparazione di QXCompanion in corso…";

// Sending a frame on a dashboard's connection. Once the connection has ended, each of them drops
// the frame without a word: the task that sent it goes on.
// Waits for room in the queue.
awaitable<void> queue_frame(const core::FrameSender& sender, const json& frame);
// Never waits: takes its place in the line of waiting sends (FrameSender::post). For frames a
// task sends holding a phone's permit or its link's lock.
void post_frame(const core::FrameSender& sender, const json& frame);
// Never waits, and is dropped when the queue is full too: progress, which the next one replaces.
void offer_frame(const core::FrameSender& sender, const json& frame);

// A text field: the JSON string under `key`, else (absent, another type, not an object) "".
std::string text_field(const json& frame, std::string_view key);

// A number field: a JSON integer in 0..2^64-1, else none.
std::optional<std::uint64_t> integer_field(const json& frame, std::string_view key);

// The low 32 bits of a number field, as the dashboard's timeout/position/total are read.
std::optional<std::uint32_t> u32_field(const json& frame, std::string_view key);

// The device object: every DeviceInfo field under its own name plus "platform": "ios"
// (24 keys). `with_needs_pairing` false leaves that key out, as "device_connected" has it.
json device_object(const DeviceInfo& d, bool with_needs_pairing = true);

// Session replies.
json auth_ok_frame();
json auth_error_frame();
json pong_frame();
json error_frame(std::string reason);
json devices_frame(const std::vector<DeviceInfo>& devices);
json test_started_frame(std::string_view udid, std::string_view test_code);

// Device events.
json device_connected_frame(const DeviceInfo& device);
json device_disconnected_frame(std::string_view udid);
json device_pairing_required_frame(std::string_view udid, std::string_view message);
json device_paired_frame(std::string_view udid);
json device_pairing_failed_frame(std::string_view udid, std::string_view message, std::string_view reason);
// No "udid": the tools set-up and the developer-mode switch of an on-phone test.
json setup_status_frame(std::string_view step, std::string_view message);

// The companion link and the on-phone tests.
json companion_connected_frame(std::string_view udid);
json companion_disconnected_frame(std::string_view udid);
json companion_setup_failed_frame(std::string_view udid, std::string_view message);
// Progress relayed from the app: the requested code, the app's number unchanged.
json companion_progress_frame(std::string_view udid, std::string_view test_code, double progress);
// The app's result as it sent it: no measured or expected value.
json relayed_test_result_frame(std::string_view udid, std::string_view test_code, std::string_view status,
                               const std::map<std::string, std::string>& raw);
// An on-phone test that could not run: status "error", raw holds only "reason".
json synthesized_test_result_frame(std::string_view udid, std::string_view test_code,
                                   std::string_view measured_value, std::string_view reason);

// Device workflows. "status" is "ok" or "error".
json device_init_progress_frame(std::string_view udid, std::string_view step, std::string_view message);
json device_init_result_frame(std::string_view udid, bool ok, std::string_view message);
json device_erase_progress_frame(std::string_view udid, std::string_view message);
json device_erase_result_frame(std::string_view udid, bool ok, std::string_view message);
json dev_mode_progress_frame(std::string_view udid, std::string_view message);
json dev_mode_result_frame(std::string_view udid, bool enabled, std::string_view message);

// Wi-Fi.
json known_networks_frame(const std::vector<host_wifi::known_network>& networks);
json wifi_network_unknown_frame(std::string_view udid);
json wifi_error_frame(std::string_view udid, std::string_view reason);
json wifi_status_frame(std::string_view udid, bool connected);

// The companion install.
json install_error_frame(std::string_view udid, std::string_view error);
json install_started_frame(std::string_view udid);
// `progress` is held as a 32-bit float and widened exactly.
json install_progress_frame(std::string_view udid, float progress);
// "error" only when the install failed.
json install_result_frame(std::string_view udid, const std::optional<std::string>& error, std::string_view logs,
                          std::uint64_t duration_ms);

}  // namespace zavrik_agent::ws_server
