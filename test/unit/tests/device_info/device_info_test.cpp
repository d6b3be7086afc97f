#include "tests/device_info/device_info.hpp"

#include <gtest/gtest.h>

#include "ios/lockdown/macos/facts.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/fake_tool_runner.hpp"

namespace zavrik_agent::tests::device_info {
namespace {

using ios::lockdown::macos::DeviceInfo;
using nlohmann::json;
using test_support::answer;
using test_support::fake_tool_runner;

TEST(device_info_result, raw_as_the_dashboard_receives_it) {
  DeviceInfo d("00008110-001A2C3E0E38801E");
  d.model = "iPhone 13";
  d.device_name = "iPhone di Marco";
  d.os_version = "17.4.1";
  d.serial_number = "F2LXK0ABCDEF";
  d.imei = "356789012345678";
  d.battery_level = 0.85f;
  d.companion_installed = true;
  d.region = "Italia";  // not part of the test's raw

  auto r = device_info_result(d);
  EXPECT_EQ(r.status, TestStatus::pass);
  EXPECT_EQ(r.test_code, "device_info");
  EXPECT_EQ(r.measured_value, "iPhone di Marco (iPhone 13)");
  EXPECT_EQ(r.expected_value, std::nullopt);
  EXPECT_EQ(core::to_json_text(r.raw),
            R"({"battery_level":0.8500000238418579,"companion_installed":true,"device_name":"iPhone di Marco",)"
            R"("imei":"356789012345678","model":"iPhone 13","os_version":"17.4.1","paired":true,)"
            R"("serial_number":"F2LXK0ABCDEF","udid":"00008110-001A2C3E0E38801E"})");
}

TEST(device_info_result, measured_value_and_paired) {
  struct row {
    const char* device_name;
    const char* os_version;
    const char* measured;
    bool paired;
  };
  const row rows[] = {
      {"", "17.4.1", "iPhone 13", true},
      {"Anna", "17.4.1", "Anna (iPhone 13)", true},
      {"", "unknown", "iPhone 13", false},
      {"", "", "iPhone 13", false},
  };
  for (const auto& r : rows) {
    DeviceInfo d("U1");
    d.model = "iPhone 13";
    d.device_name = r.device_name;
    d.os_version = r.os_version;
    auto result = device_info_result(d);
    EXPECT_EQ(result.status, TestStatus::pass);
    EXPECT_EQ(result.measured_value, r.measured) << r.device_name << "/" << r.os_version;
    EXPECT_EQ(result.raw.at("paired"), r.paired) << r.os_version;
  }
}

class run_device_info_test : public ::testing::Test {
 protected:
  void SetUp() override { ios::lockdown::macos::reset_battery_caches_for_tests(); }
};

TEST_F(run_device_info_test, phone_not_listed_is_an_error_with_a_warning) {
  fake_tool_runner tools;
  tools.on("idevice_id", {"-l"}, {answer::out("OTHER\n")});
  tools.on("ideviceinfo", {"**"}, {answer::out("", 255)});
  test_support::log_capture capture;
  auto r = test_support::run_async(run_device_info("U1", tools));
  EXPECT_EQ(r.status, TestStatus::error);
  EXPECT_EQ(r.raw, (json{{"udid", "U1"}, {"error", "Device non trovato — verificare connessione USB"}}));
  EXPECT_EQ(capture.messages(spdlog::level::warn, "zavrik_agent::tests::device_info"),
            std::vector<std::string>{"device_info: device U1 non trovato nella lista USB"});
}

TEST_F(run_device_info_test, phone_seen_only_in_the_usb_registry_is_reported_unpaired) {
  fake_tool_runner tools;
  tools.on("idevice_id", {"-l"}, {answer::err("ERROR: Unable to retrieve device list!\n", 255)});
  tools.on("ioreg", {"-p", "IOUSB", "-l"},
           {answer::out("+-o iPhone@01100000  <class IOUSBHostDevice>\n"
                        "    {\n"
                        "      \"USB Product Name\" = \"iPhone\"\n"
                        "      \"SupportsIPhoneOS\" = Yes\n"
                        "      \"USB Serial Number\" = \"00008110001A2C3E0E38801E\"\n"
                        "    }\n")});
  auto r = test_support::run_async(run_device_info("ioreg:00008110001A2C3E0E38801E", tools));
  EXPECT_EQ(r.status, TestStatus::pass);
  EXPECT_EQ(r.measured_value, "iPhone");
  EXPECT_EQ(r.raw, (json{{"udid", "ioreg:00008110001A2C3E0E38801E"},
                         {"model", "iPhone"},
                         {"device_name", ""},
                         {"os_version", "unknown"},
                         {"serial_number", ""},
                         {"imei", ""},
                         {"battery_level", 0.0},
                         {"companion_installed", false},
                         {"paired", false}}));
}

}  // namespace
}  // namespace zavrik_agent::tests::device_info
