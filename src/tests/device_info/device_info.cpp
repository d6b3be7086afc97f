/*
 * Reports a phone's listed record as a passing test: run_device_info looks the UDID up through
 * passive::find_device, and a phone that is not listed gets a warning log line and the shared
 * not-found error.
 */
#include "tests/device_info/device_info.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "tests/device_info/log_target.hpp"
#include "tests/passive/passive.hpp"

namespace zavrik_agent::tests::device_info {

namespace {
constexpr std::string_view device_info_code = "device_info";
}

TestResult device_info_result(const ios::lockdown::macos::DeviceInfo& d) {
  TestResult r;
  r.test_code = std::string(device_info_code);
  r.status = TestStatus::pass;
  // A named phone shows as "name (model)", e.g. "Desk (X1)"; with no name, only the model.
  r.measured_value = d.device_name.empty() ? d.model : fmt::format("{} ({})", d.device_name, d.model);
  // "paired" follows the same rule as the passive tests: a version that is neither empty nor
  // "unknown".
  r.raw = json{
      {"udid", d.udid},
      {"model", d.model},
      {"device_name", d.device_name},
      {"os_version", d.os_version},
      {"serial_number", d.serial_number},
      {"imei", d.imei},
      {"battery_level", core::json_number(d.battery_level)},
      {"companion_installed", d.companion_installed},
      {"paired", !d.os_version.empty() && d.os_version != "unknown"},
  };
  return r;
}

awaitable<TestResult> run_device_info(const std::string& udid, ios::tool_runner& tools) {
  auto device = co_await passive::find_device(udid, tools);
  if (!device) {
    core::logger(device_info::LOG_TARGET)
        .warn("device_info: device {} non trovato nella lista USB", core::log_safe(udid));
    co_return passive::not_found_result(device_info_code, udid);
  }
  co_return device_info_result(*device);
}

}  // namespace zavrik_agent::tests::device_info
