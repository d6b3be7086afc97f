#include "ios/lockdown/macos/device_info.hpp"

namespace zavrik_agent::ios::lockdown::macos {

core::json to_json(const DeviceInfo& d, bool with_needs_pairing) {
  core::json j = {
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

}  // namespace zavrik_agent::ios::lockdown::macos
