#pragma once
// The device facts reader: fills a `DeviceInfo` by running the device tools one after
// another and naming what they report through the catalog. Nothing here fails: a tool
// that is missing or says nothing useful leaves its fields at their defaults.
//
// The battery figures and the battery serial are cached per UDID for the life of the
// process, so the slow battery readers run once per phone.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::lockdown::macos {

// Fills `info` (created with its defaults for one UDID) in place; never changes its udid.
awaitable<void> read_device_info(DeviceInfo& info, tool_runner& tools);

// --- The process-wide caches -------------------------------------------------------------

struct battery_figures {
  std::int64_t cycle_count = 0;
  float health_pct = 0.0f;
  std::int64_t design_capacity_mah = 0;

  bool operator==(const battery_figures&) const = default;
};

struct battery_serial_entry {
  std::optional<std::string> serial;
  std::optional<std::uint32_t> manufacture_year;

  bool operator==(const battery_serial_entry&) const = default;
};

// A UDID-keyed map behind a mutex. The lock is held only inside one call, never across
// an await. Entries are added or replaced, never removed (except by `clear_for_tests`).
template <class V>
class udid_cache {
 public:
  std::optional<V> lookup(const std::string& udid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(udid);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void store(const std::string& udid, V value) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(udid, std::move(value));
  }
  void clear_for_tests() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, V, std::less<>> entries_;
};

using BatteryCache = udid_cache<battery_figures>;
using BatterySerialCache = udid_cache<battery_serial_entry>;

// The one instance of each, created empty at first use.
BatteryCache& battery_cache();
BatterySerialCache& battery_serial_cache();

// For tests only: forgets every cached battery figure and serial.
void reset_battery_caches_for_tests();

// --- Pure steps, on the tools' output ----------------------------------------------------

// The two codes of `ideviceinfo -u UDID` that are named only after the later queries.
struct lockdown_codes {
  std::string product_type;
  std::string colour_code;
};

// Applies every "Key: value" line of `ideviceinfo -u UDID` to `info` (the last line of a
// repeated key wins; IMEI2 only while imei is empty) and returns the two codes.
lockdown_codes apply_ideviceinfo_values(DeviceInfo& info, std::string_view output);

// Standard Base64 (RFC 4648 alphabet, padding required, no white space); none when invalid.
std::optional<std::string> decode_base64(std::string_view text);

// fm-activation-locked: true exactly when the value is the Base64 text of "YES".
bool fmip_locked_from_value(std::string_view value);

// RegionInfo such as "LL/A": the region name of the code before "/", else the whole value.
std::string region_from_value(std::string_view value);

// The colour name of a code for a product type, else the code; none when the code is empty.
std::optional<std::string> colour_from_code(std::string_view product_type, std::string_view code);

// The last parsable "BatteryCurrentCapacity" of the battery domain, as a fraction (85 -> 0.85).
std::optional<float> battery_level_from_output(std::string_view output);

// `ios lockdown get`: true when its object says "ActivationStateAcknowledged": false.
bool lockdown_denies_activation(std::string_view json_bytes);

// `ios prepare cloudconfig`: true when "CloudConfiguration"."ConfigurationWasApplied" is true.
bool cloud_configuration_applied(std::string_view json_bytes);

}  // namespace zavrik_agent::ios::lockdown::macos
