#pragma once
// The agent's record of one connected phone (sent as the device object, ws_server/protocol.hpp).

#include <cstdint>
#include <optional>
#include <string>


namespace zavrik_agent::ios::lockdown::macos {

struct DeviceInfo {
  std::string udid;
  std::string model = "iPhone";
  std::string device_name;
  std::string os_version = "unknown";
  std::string serial_number;
  std::string imei;
  std::string region;
  bool fmip_locked = false;
  std::string color;
  float battery_level = 0.0f;
  std::optional<float> battery_health_pct;
  std::optional<std::int64_t> battery_cycle_count;
  std::optional<std::int64_t> battery_design_capacity_mah;
  bool companion_installed = false;
  std::optional<bool> developer_mode_enabled;
  bool activated = true;
  bool needs_pairing = false;
  std::string model_number;
  std::string baseband_version;
  std::string wifi_address;
  std::string bluetooth_address;
  std::optional<std::string> battery_serial;
  std::optional<std::uint32_t> battery_manufacture_year;

  explicit DeviceInfo(std::string id = {}) : udid(std::move(id)) {}
};

}  // namespace zavrik_agent::ios::lockdown::macos
