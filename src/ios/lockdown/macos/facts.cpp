#include "ios/lockdown/macos/facts.hpp"

#include <algorithm>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "ios/lockdown/catalog.hpp"
#include "ios/lockdown/macos/log_target.hpp"
#include "ios/lockdown/macos/wrappers.hpp"
#include "ios/readers/battery.hpp"
#include "ios/readers/ioreg.hpp"
#include "ios/readers/serial_dates.hpp"

namespace zavrik_agent::ios::lockdown::macos {

namespace {

spdlog::logger& log() { return core::logger(macos::LOG_TARGET); }

// A decimal floating-point number as written in the battery domain ("85", "+85", "85.5").
std::optional<float> parse_decimal_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  auto read = core::parse_decimal_float(text);
  if (!read || read->out_of_range) return std::nullopt;
  return read->value;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The whole lockdown dump; none when the phone could not be read at all (not paired,
// tool missing), after which nothing else is asked.
awaitable<std::optional<lockdown_codes>> read_all_values(DeviceInfo& info, tool_runner& tools) {
  auto run = co_await tools.run("ideviceinfo", {"-u", info.udid});
  if (!run) {
    log().warn("ideviceinfo non trovato: {}", run.error());
    co_return std::nullopt;
  }
  if (!run->success()) {
    auto err = run->stderr_text();
    log().warn("ideviceinfo fallito per {} (device non paired?): {}", core::log_safe(info.udid),
              core::log_safe(core::trim(err)));
    co_return std::nullopt;
  }
  co_return apply_ideviceinfo_values(info, run->stdout_text());
}

// The enclosure colour answer, when it says anything, is better than DeviceColor.
awaitable<void> read_colour(DeviceInfo& info, lockdown_codes& codes, tool_runner& tools) {
  auto run = co_await tools.run("ideviceinfo", {"-u", info.udid, "-k", "DeviceEnclosureColor"});
  if (run) {
    auto text = run->stdout_text();
    auto answer = core::trim(text);
    if (!answer.empty()) codes.colour_code = std::string(answer);
  }
  if (auto colour = colour_from_code(codes.product_type, codes.colour_code)) info.color = std::move(*colour);
}

// An IMEI has 14 digits, 15 with its check digit; anything shorter is not one.
awaitable<void> read_imei(DeviceInfo& info, tool_runner& tools) {
  auto run = co_await tools.run("ideviceinfo", {"-u", info.udid, "-k", "InternationalMobileEquipmentIdentity"});
  if (!run) co_return;
  auto text = run->stdout_text();
  auto imei = core::trim(text);
  if (imei.size() >= 14) info.imei = std::string(imei);
}

awaitable<void> read_battery_level(DeviceInfo& info, tool_runner& tools) {
  auto run = co_await tools.run("ideviceinfo", {"-u", info.udid, "-q", "com.apple.mobile.battery"});
  if (!run || !run->success()) co_return;
  if (auto level = battery_level_from_output(run->stdout_text())) info.battery_level = *level;
}

void apply_figures(DeviceInfo& info, const battery_figures& f) {
  info.battery_cycle_count = f.cycle_count;
  info.battery_health_pct = f.health_pct;
  info.battery_design_capacity_mah = f.design_capacity_mah;
}

// The registry first, then GasGauge. Only a reading is cached, so a phone that answered
// neither is asked again on the next read.
awaitable<void> read_battery_figures(DeviceInfo& info, tool_runner& tools) {
  if (auto cached = battery_cache().lookup(info.udid)) {
    apply_figures(info, *cached);
    co_return;
  }
  std::optional<battery_figures> figures;
  if (auto reg = co_await readers::read_battery_registry(info.udid, tools)) {
    figures = battery_figures{reg->cycle_count, static_cast<float>(readers::registry_health_pct(*reg)),
                              reg->design_capacity};
  } else if (auto gauge = co_await readers::read_gas_gauge(info.udid, tools)) {
    // A gauge without a design capacity gives no health figure, and so no figures at all.
    if (auto health = readers::gas_gauge_health_pct(*gauge)) {
      figures = battery_figures{gauge->cycle_count, static_cast<float>(*health), gauge->design_capacity};
    }
  }
  if (!figures) co_return;
  apply_figures(info, *figures);
  battery_cache().store(info.udid, *figures);
}

awaitable<void> read_battery_serial(DeviceInfo& info, tool_runner& tools) {
  if (auto cached = battery_serial_cache().lookup(info.udid)) {
    info.battery_serial = cached->serial;
    info.battery_manufacture_year = cached->manufacture_year;
    co_return;
  }
  auto serial = co_await readers::battery_serial_from_ioreg(info.udid, tools);
  if (!serial) co_return;
  std::optional<std::uint32_t> year;
  if (auto date = readers::component_date_from_serial(*serial)) year = date->year;
  info.battery_serial = serial;
  info.battery_manufacture_year = year;
  battery_serial_cache().store(info.udid, battery_serial_entry{std::move(serial), year});
}

// Lockdown's own state, then go-ios's acknowledgement; a cloud configuration that was
// applied means the phone is set up, whatever the other two said.
awaitable<void> read_activation(DeviceInfo& info, tool_runner& tools) {
  if (auto run = co_await tools.run("ideviceinfo", {"-u", info.udid, "-k", "ActivationState"});
      run && run->success()) {
    auto text = run->stdout_text();
    auto state = core::trim(text);
    if (!state.empty()) info.activated = (state == "Activated");
  }

  if (info.activated) {
    auto run = co_await tools.run("ios", {"lockdown", "get", "--udid", info.udid});
    if (!run) {
      log().debug("go-ios (comando 'ios') non trovato: {}", run.error());
    } else if (!run->success()) {
      auto err = run->stderr_text();
      log().debug("ios lockdown get fallito per {}: {}", core::log_safe(info.udid), core::log_safe(core::trim(err)));
    } else if (lockdown_denies_activation(run->stdout_bytes)) {
      info.activated = false;
    }
  }

  auto run = co_await tools.run("ios", {"prepare", "cloudconfig", "--udid", info.udid});
  if (run && run->success() && cloud_configuration_applied(run->stdout_bytes)) info.activated = true;
}

}  // namespace

BatteryCache& battery_cache() {
  static BatteryCache cache;
  return cache;
}

BatterySerialCache& battery_serial_cache() {
  static BatterySerialCache cache;
  return cache;
}

void reset_battery_caches_for_tests() {
  battery_cache().clear_for_tests();
  battery_serial_cache().clear_for_tests();
}

lockdown_codes apply_ideviceinfo_values(DeviceInfo& info, std::string_view output) {
  lockdown_codes codes;
  for (auto line : core::split_lines(output)) {
    auto kv = core::split_value_line(line);
    if (!kv) continue;
    auto [key, value] = *kv;
    if (key == "DeviceName") {
      info.device_name = value;
    } else if (key == "ProductVersion") {
      info.os_version = value;
    } else if (key == "SerialNumber") {
      info.serial_number = value;
    } else if (key == "IMEI") {
      info.imei = value;
    } else if (key == "ModelNumber") {
      info.model_number = value;
    } else if (key == "BasebandVersion") {
      info.baseband_version = value;
    } else if (key == "WiFiAddress") {
      info.wifi_address = value;
    } else if (key == "BluetoothAddress") {
      info.bluetooth_address = value;
    } else if (key == "IMEI2") {
      if (info.imei.empty()) info.imei = value;
    } else if (key == "RegionInfo") {
      info.region = region_from_value(value);
    } else if (key == "fm-activation-locked") {
      info.fmip_locked = fmip_locked_from_value(value);
    } else if (key == "ProductType") {
      codes.product_type = value;
      if (!value.empty()) {
        auto name = lockdown::model_name(value);
        info.model = name ? std::string(*name) : std::string(value);
      }
    } else if (key == "DeviceColor") {
      codes.colour_code = value;
    }
  }
  return codes;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last_group = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int digit = 0;
      if (c == '=') {
        // Padding only closes the final group.
        if (!last_group || j < 4 - padding) return std::nullopt;
      } else {
        digit = base64_digit(c);
        if (digit < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(digit);
    }
    std::size_t bytes = last_group ? 3 - padding : 3;
    // Bits under the padding must be zero, so each byte string has one encoding.
    if (bytes == 1 && (group & 0xFFFF) != 0) return std::nullopt;
    if (bytes == 2 && (group & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (bytes >= 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (bytes == 3) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

bool fmip_locked_from_value(std::string_view value) {
  auto bytes = decode_base64(value);
  return bytes && core::is_valid_utf8(*bytes) && *bytes == "YES";
}

std::string region_from_value(std::string_view value) {
  auto code = value.substr(0, value.find('/'));
  if (auto name = lockdown::region_name(code)) return std::string(*name);
  return std::string(value);
}

std::optional<std::string> colour_from_code(std::string_view product_type, std::string_view code) {
  if (code.empty()) return std::nullopt;
  if (auto name = lockdown::colour_name(product_type, code)) return std::string(*name);
  return std::string(code);
}

std::optional<float> battery_level_from_output(std::string_view output) {
  std::optional<float> level;
  for (auto line : core::split_lines(output)) {
    auto kv = core::split_value_line(line);
    if (!kv || kv->first != "BatteryCurrentCapacity") continue;
    if (auto percent = parse_decimal_float(kv->second)) level = *percent / 100.0f;
  }
  return level;
}

bool lockdown_denies_activation(std::string_view json_bytes) {
  auto value = core::parse_json(json_bytes);
  if (!value || !value->is_object()) return false;
  auto it = value->find("ActivationStateAcknowledged");
  return it != value->end() && it->is_boolean() && !it->get<bool>();
}

bool cloud_configuration_applied(std::string_view json_bytes) {
  auto value = core::parse_json(json_bytes);
  if (!value || !value->is_object()) return false;
  auto config = value->find("CloudConfiguration");
  if (config == value->end() || !config->is_object()) return false;
  auto applied = config->find("ConfigurationWasApplied");
  return applied != config->end() && applied->is_boolean() && applied->get<bool>();
}

awaitable<void> read_device_info(DeviceInfo& info, tool_runner& tools) {
  auto codes = co_await read_all_values(info, tools);
  if (!codes) {
    info.needs_pairing = true;
    co_return;
  }
  co_await read_colour(info, *codes, tools);
  if (info.imei.empty()) co_await read_imei(info, tools);
  co_await read_battery_level(info, tools);
  co_await read_battery_figures(info, tools);
  co_await read_battery_serial(info, tools);
  auto listed = co_await ideviceinstaller_lists_companion(info.udid, tools);
  info.companion_installed = listed.value_or(false);
  info.developer_mode_enabled = co_await query_developer_mode(info.udid, tools);
  co_await read_activation(info, tools);
  log().debug("ideviceinfo ok: '{}' {} — iOS {} — SN {} — IMEI {}", core::log_safe(info.device_name),
              core::log_safe(info.udid), core::log_safe(info.os_version), core::log_safe(info.serial_number),
              core::log_safe(info.imei));
}

}  // namespace zavrik_agent::ios::lockdown::macos
