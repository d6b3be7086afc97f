#include "tests/runner.hpp"

#include <fmt/format.h>

#include <array>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "tests/battery/battery.hpp"
#include "tests/component_check/component_check.hpp"
#include "tests/device_info/device_info.hpp"
#include "tests/log_target.hpp"
#include "tests/panic_log/panic_log.hpp"
#include "tests/passive/passive.hpp"

namespace zavrik_agent::tests {

namespace {

spdlog::logger& log() { return core::logger(tests::LOG_TARGET); }

// A code missing here is answered as unknown.
constexpr std::array host_tests{
    host_test{"device_info", &device_info::run_device_info},
    host_test{"ios_version", &passive::run_ios_version},
    host_test{"device_serial", &passive::run_device_serial},
    host_test{"device_imei", &passive::run_device_imei},
    host_test{"battery_health", &battery::run_battery_health},
    host_test{"component_check", &component_check::run_component_check},
    host_test{"panic_log", &panic_log::run_panic_log},
};

}  // namespace

const std::span<const host_test> HOST_TEST_CODES(host_tests);

json test_progress_frame(std::string_view udid, std::string_view test_code, double progress) {
  return json{{"type", "test_progress"}, {"udid", udid}, {"test_code", test_code}, {"progress", progress}};
}

TestResult unknown_test_result(std::string_view udid, std::string_view test_code) {
  return error_result(std::string(test_code), udid, fmt::format("test '{}' non implementato", test_code));
}

awaitable<void> run_host_test(const std::string& udid, const std::string& test_code, const FrameSender& sender,
                              ios::tool_runner& tools) {
  log().info("Avvio test '{}' per udid '{}'", core::log_safe(test_code), core::log_safe(udid));
  co_await send_frame(test_progress_frame(udid, test_code, 0.0), sender);

  const host_test* chosen = nullptr;
  for (const auto& t : HOST_TEST_CODES) {
    if (t.code == test_code) {
      chosen = &t;
      break;
    }
  }
  TestResult result;
  if (chosen) {
    result = co_await chosen->run(udid, tools);
  } else {
    log().warn("Test sconosciuto: '{}'", core::log_safe(test_code));
    result = unknown_test_result(udid, test_code);
  }

  co_await send_frame(test_progress_frame(udid, test_code, 1.0), sender);
  co_await send_frame(test_result_frame(udid, result), sender);
  log().info("Test '{}' completato per udid '{}' — status: {}", core::log_safe(test_code), core::log_safe(udid),
             wire_name(result.status));
}

}  // namespace zavrik_agent::tests
