#include "ios/lockdown/macos/facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/fake_tool_runner.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

using nlohmann::json;
// Records are compared through the device object, which shows every field.
using ws_server::device_object;
using test_support::answer;
using test_support::fake_tool_runner;

constexpr std::string_view macos_target = "zavrik_agent::ios::lockdown::macos";
constexpr const char* udid = "00008110-001A2C3E0E38801E";

// `ideviceinfo -u UDID` of a paired iPhone 13 on iOS 17.4.1 (identifiers altered). Data
// values come out in Base64; nested dictionaries are indented; NonVolatileRAM holds both
// fm-spstatus (the Base64 text of "YES") and fm-activation-locked ("NO").
constexpr std::string_view ideviceinfo_all = R"(ActivationState: Activated
ActivationStateAcknowledged: true
BasebandActivationTicketVersion: V2
BasebandCertId: 2315222105
BasebandChipID: 1769697
BasebandKeyHashInformation:
 AKeyStatus: 70
 SKeyHash: qTfXzHgTLmmj9r/yRt8eIE6Lw2E5pYkqm3Z5rT0Bq8M=
 SKeyStatus: 0
BasebandMasterKeyHash: 8CB15EE4C8002199070D9500BB8FB183B02713A5CA2A6B92DB5E75CE15536182
BasebandRegionSKU: AwAAAA==
BasebandSerialNumber: Rr0dGg==
BasebandStatus: BBInfoAvailable
BasebandVersion: 3.02.01
BluetoothAddress: 4c:e6:c0:1a:2b:3d
BoardId: 14
BootSessionID: 6E6A8C6B-2F0D-4E63-9A57-8E0C1B2A3F4D
BrickState: false
BuildVersion: 21E236
CPUArchitecture: arm64e
CarrierBundleInfoArray:
 0:
  CFBundleIdentifier: com.apple.TIM_it
  CFBundleVersion: 56.0.1
  GID1: 
  GID2: 
  IntegratedCircuitCardIdentity: 8939010012345678901
  InternationalMobileSubscriberIdentity: 222011234567890
  MCC: 222
  MNC: 01
  SIMGID1: /w==
  SIMGID2: /w==
  Slot: kOne
CertID: 3840149528
ChipID: 33040
ChipSerialNo: FkSrY6Ew
DeviceClass: iPhone
DeviceColor: 1
DeviceName: iPhone di Marco
DieID: 7385432109876543
EthernetAddress: 4c:e6:c0:1a:2b:3e
FirmwareVersion: iBoot-10151.102.3
FusingStatus: 3
HardwareModel: D17AP
HardwarePlatform: t8110
HasSiDP: true
HostAttached: true
HumanReadableProductVersionString: 17.4.1
IMEI: 356789012345678
IMEI2: 356789012345686
IntegratedCircuitCardIdentity: 8939010012345678901
InternationalMobileSubscriberIdentity: 222011234567890
MLBSerialNumber: F3X2345007JQ1KLA8
MobileEquipmentIdentifier: 35678901234567
MobileSubscriberCountryCode: 222
MobileSubscriberNetworkCode: 01
ModelNumber: MLPF3
NonVolatileRAM:
 IONVRAM-SYNCNOW-PROPERTY: Y29tLmFwcGxlLlN5c3RlbS5ub3ZyYW0tc3luYw==
 auto-boot: dHJ1ZQ==
 backlight-level: MTUyNw==
 backlight-nits: MHgxYzhjMDAwMA==
 boot-args: 
 fm-account-masked: bSoqKioqQGljbG91ZC5jb20=
 fm-activation-locked: Tk8=
 fm-spkeys: WUVT
 fm-spstatus: WUVT
 oblit-begins: T2JsaXRlcmF0ZSBzdGFydA==
 obliteration: SGFuZGxlTWVzc2FnZSAtIEJlZ2lu
 usbcfwflasherResult: Tm8gZXJyb3JzLg==
PairRecordProtectionClass: 4
PartitionType: GUID_partition_scheme
PasswordProtected: true
PhoneNumber: +39 333 123 4567
PkHash: f7Z5J2kXqI3cPyRx3z0L4n8pQ2m0XmXlW9vGfVqJp0E=
ProductName: iPhone OS
ProductType: iPhone14,5
ProductVersion: 17.4.1
ProductionSOC: true
ProtocolVersion: 2
ProximitySensorCalibration: AgAAAAEAAABHAQAA+P///w==
RegionInfo: QL/A
SIMStatus: kCTSIMSupportSIMStatusReady
SIMTrayStatus: kCTSIMSupportSIMTrayInsertedSIM
SerialNumber: F2LXK0ABCDEF
SoftwareBehavior: AAAAAAAAAAAAAAAAAAAAAA==
SoftwareBundleVersion: 
SupportedDeviceFamilies:
 0: 1
TelephonyCapability: true
TimeIntervalSince1970: 1718000000.123456
TimeZone: Europe/Rome
TimeZoneOffsetFromUTC: 3600.000000
TrustedHostAttached: true
UniqueChipID: 7385432109876543
UniqueDeviceID: 00008110-001A2C3E0E38801E
UseRaptorCerts: false
Uses24HourClock: true
WiFiAddress: 4c:e6:c0:1a:2b:3c
WirelessBoardSerialNumber: 0F1E2D3C4B5A
kCTPostponementInfoPRIVersion: 0.1.187
kCTPostponementInfoPRLName: 0
kCTPostponementInfoServiceProvisioningState: true
)";

// --- The all-values dump --------------------------------------------------------------

TEST(apply_ideviceinfo_values, real_dump_of_a_paired_phone) {
  DeviceInfo d(udid);
  auto codes = apply_ideviceinfo_values(d, ideviceinfo_all);

  EXPECT_EQ(d.udid, udid);
  EXPECT_EQ(d.device_name, "iPhone di Marco");
  EXPECT_EQ(d.os_version, "17.4.1");
  EXPECT_EQ(d.serial_number, "F2LXK0ABCDEF");
  EXPECT_EQ(d.imei, "356789012345678");
  EXPECT_EQ(d.model_number, "MLPF3");
  EXPECT_EQ(d.baseband_version, "3.02.01");
  EXPECT_EQ(d.wifi_address, "4c:e6:c0:1a:2b:3c");
  EXPECT_EQ(d.bluetooth_address, "4c:e6:c0:1a:2b:3d");
  EXPECT_EQ(d.region, "Italia");
  EXPECT_EQ(d.model, "iPhone 13");
  // The indented NVRAM line counts; its neighbour fm-spstatus ("YES") does not.
  EXPECT_FALSE(d.fmip_locked);
  EXPECT_EQ(codes.product_type, "iPhone14,5");
  EXPECT_EQ(codes.colour_code, "1");
  // Named only after the enclosure query.
  EXPECT_EQ(d.color, "");
  EXPECT_EQ(d.battery_level, 0.0f);
  EXPECT_TRUE(d.activated);
  EXPECT_FALSE(d.needs_pairing);
}

TEST(apply_ideviceinfo_values, imei_and_imei2) {
  struct row {
    const char* output;
    const char* imei;
  };
  const row rows[] = {
      {"IMEI: \nIMEI2: 356789012345686\n", "356789012345686"},
      {"IMEI2: 356789012345686\nIMEI: 356789012345678\n", "356789012345678"},
      {"IMEI: 356789012345678\nIMEI2: 356789012345686\n", "356789012345678"},
      // IMEI2 never replaces a value, but a later empty IMEI line does.
      {"IMEI: 356789012345678\nIMEI: \n", ""},
      {"IMEI2: 111\nIMEI2: 222\n", "111"},
  };
  for (const auto& r : rows) {
    DeviceInfo d(udid);
    apply_ideviceinfo_values(d, r.output);
    EXPECT_EQ(d.imei, r.imei) << r.output;
  }
}

TEST(apply_ideviceinfo_values, line_shapes_and_repeated_keys) {
  DeviceInfo d(udid);
  auto codes = apply_ideviceinfo_values(d,
                                        "DeviceName:NoBlank\n"
                                        "SerialNumber: FIRST\r\n"
                                        "  SerialNumber  :   LAST  \r\n"
                                        "deviceName: lower case key\n"
                                        "ProductVersion: 17.4: beta\n"
                                        "ProductType: \n"
                                        "DeviceColor: #3b3b3c\n");
  EXPECT_EQ(d.device_name, "");  // no ": " on the line, and key names are case-sensitive
  EXPECT_EQ(d.serial_number, "LAST");
  EXPECT_EQ(d.os_version, "17.4: beta");
  EXPECT_EQ(d.model, "iPhone");  // an empty ProductType keeps the default
  EXPECT_EQ(codes.product_type, "");
  EXPECT_EQ(codes.colour_code, "#3b3b3c");
}

TEST(apply_ideviceinfo_values, product_type_names_the_model) {
  struct row {
    const char* product_type;
    const char* model;
  };
  const row rows[] = {{"iPhone14,5", "iPhone 13"}, {"iPhone99,1", "iPhone99,1"}, {"iphone14,5", "iphone14,5"}};
  for (const auto& r : rows) {
    DeviceInfo d(udid);
    auto codes = apply_ideviceinfo_values(d, std::string("ProductType: ") + r.product_type + "\n");
    EXPECT_EQ(d.model, r.model);
    EXPECT_EQ(codes.product_type, r.product_type);
  }
}

TEST(region_from_value, code_before_the_slash_else_the_whole_value) {
  struct row {
    const char* value;
    const char* region;
  };
  const row rows[] = {{"LL/A", "US"}, {"ZZ/A", "ZZ/A"}, {"QL", "Italia"}, {"", ""}, {"/A", "/A"}, {"ll/A", "ll/A"}};
  for (const auto& r : rows) EXPECT_EQ(region_from_value(r.value), r.region) << r.value;
}

TEST(decode_base64, standard_alphabet_with_padding) {
  struct row {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const row rows[] = {
      {"", ""},
      {"WUVT", "YES"},
      {"Tk8=", "NO"},
      {"dHJ1ZQ==", "true"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string("\0\0\0", 3)},
      {"Tk8", std::nullopt},        // padding missing
      {"YES", std::nullopt},        // not Base64 at all
      {"Tk8==", std::nullopt},      // length not a multiple of 4
      {"T=k8", std::nullopt},       // padding in the middle
      {"Tk8=WUVT", std::nullopt},   // padding before the last group
      {"===", std::nullopt},
      {"====", std::nullopt},
      {"-_8=", std::nullopt},       // URL-safe alphabet
      {"WUVT\n", std::nullopt},
      {"WU VT", std::nullopt},
      {"Tk9=", std::nullopt},       // bits under the padding must be zero
      {"dR==", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(decode_base64(r.text), r.bytes) << r.text;
}

TEST(fmip_locked_from_value, only_the_base64_of_yes) {
  struct row {
    const char* value;
    bool locked;
  };
  const row rows[] = {{"WUVT", true}, {"Tk8=", false}, {"YES", false}, {"eWVz", false},
                      {"WUVTCg==", false}, {"", false}, {"/w==", false}};
  for (const auto& r : rows) EXPECT_EQ(fmip_locked_from_value(r.value), r.locked) << r.value;

  DeviceInfo d(udid);
  apply_ideviceinfo_values(d, " fm-activation-locked: WUVT\n");
  EXPECT_TRUE(d.fmip_locked);
}

TEST(colour_from_code, name_for_the_product_else_the_code) {
  struct row {
    const char* product_type;
    const char* code;
    std::optional<std::string> colour;
  };
  const row rows[] = {
      {"iPhone14,5", "2", "Starlight"},
      {"iPhone14,5", "1", "Midnight"},
      {"iPhone14,5", "#123456", "#123456"},
      {"", "1", "1"},  // a code means nothing without its product type
      {"iPhone14,5", "", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(colour_from_code(r.product_type, r.code), r.colour) << r.code;
}

TEST(battery_level_from_output, last_parsable_capacity_as_fraction) {
  struct row {
    const char* output;
    std::optional<float> level;
  };
  // `ideviceinfo -q com.apple.mobile.battery` of a phone on charge.
  const char* real = "BatteryCurrentCapacity: 85\nBatteryIsCharging: true\nExternalChargeCapable: true\n"
                     "ExternalConnected: true\nFullyCharged: false\nGasGaugeCapability: true\nHasBattery: true\n";
  const row rows[] = {
      {real, 0.85f},
      {"BatteryCurrentCapacity: 100\n", 1.0f},
      {"BatteryCurrentCapacity: 0\n", 0.0f},
      {"BatteryCurrentCapacity: 42.5\n", 0.425f},
      {"BatteryCurrentCapacity: +85\n", 0.85f},
      {"BatteryCurrentCapacity: 150\n", 1.5f},  // not clamped
      {"BatteryCurrentCapacity: 8.5e1\n", 0.85f},
      {"BatteryCurrentCapacity: .5\n", 0.005f},
      {"BatteryCurrentCapacity: 1e-40\n", 1e-40f / 100.0f},  // a float subnormal, still a number
      // Forms the reader refuses: out of a float's range, hexadecimal, two signs, cut short.
      {"BatteryCurrentCapacity: 1e40\n", std::nullopt},
      {"BatteryCurrentCapacity: 1e-50\n", std::nullopt},
      {"BatteryCurrentCapacity: 0x55\n", std::nullopt},
      {"BatteryCurrentCapacity: +-85\n", std::nullopt},
      {"BatteryCurrentCapacity: 85e\n", std::nullopt},
      {"BatteryCurrentCapacity: 85%\n", std::nullopt},
      {"BatteryCurrentCapacity: \n", std::nullopt},
      {"BatteryCurrentCapacity:85\n", std::nullopt},
      {"BatteryCurrentCapacity: 40\nBatteryCurrentCapacity: 60\n", 0.6f},
      // An unparsable later line does not undo an earlier good one.
      {"BatteryCurrentCapacity: 40\nBatteryCurrentCapacity: n/a\n", 0.4f},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(battery_level_from_output(r.output), r.level) << r.output;
}

TEST(go_ios_activation_answers, lockdown_acknowledgement_and_cloud_configuration) {
  struct row {
    const char* json_bytes;
    bool denies;
    bool applied;
  };
  const row rows[] = {
      {R"({"ActivationState":"Activated","ActivationStateAcknowledged":false,"DeviceName":"iPhone"})", true, false},
      {R"({"ActivationState":"Activated","ActivationStateAcknowledged":true})", false, false},
      {R"({"ActivationStateAcknowledged":"false"})", false, false},
      {R"({"ActivationStateAcknowledged":0})", false, false},
      {"{}", false, false},
      {"[false]", false, false},
      {R"({"ActivationStateAcknowledged":false} trailing)", false, false},
      {"", false, false},
      {R"({"CloudConfiguration":{"AllowPairing":true,"ConfigurationWasApplied":true,"IsSupervised":false}})", false,
       true},
      {R"({"CloudConfiguration":{"ConfigurationWasApplied":false}})", false, false},
      {R"({"CloudConfiguration":{"ConfigurationWasApplied":"true"}})", false, false},
      {R"({"ConfigurationWasApplied":true})", false, false},
      {R"({"CloudConfiguration":[{"ConfigurationWasApplied":true}]})", false, false},
      {"  {\"CloudConfiguration\":{\"ConfigurationWasApplied\":true}}\n", false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lockdown_denies_activation(r.json_bytes), r.denies) << r.json_bytes;
    EXPECT_EQ(cloud_configuration_applied(r.json_bytes), r.applied) << r.json_bytes;
  }
}

// --- read_device_info through the fake tool runner -----------------------------------------

// go-ios's battery registry of the phone: 3279 mAh design, 2951 nominal (90 %), 412 cycles.
constexpr const char* battery_registry_json =
    R"({"AdapterDetails":{"Watts":20},"CurrentCapacity":85,"CycleCount":412,"DesignCapacity":3279,)"
    R"("IsCharging":true,"NominalChargeCapacity":2951,"Temperature":3050,"Voltage":4123})";

constexpr const char* gas_gauge_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>GasGauge</key>
	<dict>
		<key>CycleCount</key>
		<integer>300</integer>
		<key>DesignCapacity</key>
		<integer>3000</integer>
		<key>FullChargeCapacity</key>
		<integer>2700</integer>
		<key>Status</key>
		<string>Success</string>
	</dict>
</dict>
</plist>
)";

std::string smart_battery_xml(const char* serial) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>IORegistry</key>
	<dict>
		<key>CycleCount</key>
		<integer>412</integer>
		<key>DesignCapacity</key>
		<integer>3279</integer>
		<key>Serial</key>
		<string>)") +
         serial + R"(</string>
	</dict>
</dict>
</plist>
)";
}

// One row of the fake's table.
struct tool_rule {
  std::string tool;
  std::vector<std::string> args;
  answer response;
};

tool_rule info_rule(std::vector<std::string> extra_args, answer response, const std::string& id = udid) {
  std::vector<std::string> args{"-u", id};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return {"ideviceinfo", std::move(args), std::move(response)};
}

tool_rule ios_rule(std::vector<std::string> args, answer response) {
  return {"ios", std::move(args), std::move(response)};
}

tool_rule diagnostics_rule(std::vector<std::string> args, answer response) {
  return {"idevicediagnostics", std::move(args), std::move(response)};
}

// Every command of a full read for `id`, answered as a paired, activated iPhone 13 answers.
std::vector<tool_rule> phone_rules(const std::string& id = udid) {
  return {
      info_rule({}, answer::out(std::string(ideviceinfo_all)), id),
      info_rule({"-k", "DeviceEnclosureColor"}, answer::out("2\n"), id),
      info_rule({"-k", "InternationalMobileEquipmentIdentity"}, answer::out("356789012345678\n"), id),
      info_rule({"-q", "com.apple.mobile.battery"},
                answer::out("BatteryCurrentCapacity: 85\nBatteryIsCharging: true\nHasBattery: true\n"), id),
      info_rule({"-k", "ActivationState"}, answer::out("Activated\n"), id),
      ios_rule({"batteryregistry", "--udid=" + id}, answer::out(battery_registry_json)),
      diagnostics_rule({"-u", id, "diagnostics", "GasGauge"}, answer::out(gas_gauge_xml)),
      diagnostics_rule({"-u", id, "ioregentry", "AppleSmartBattery"}, answer::out(smart_battery_xml("F8Y0215ABCD1234"))),
      {"ideviceinstaller",
       {"-u", id, "list", "-b", "it.kelvoru.zavrik"},
       answer::out("CFBundleIdentifier, CFBundleShortVersionString, CFBundleDisplayName\n"
                   "it.kelvoru.zavrik, \"1.4.0\", \"Zavrik\"\n")},
      ios_rule({"devmode", "get", "--udid", id}, answer::out(R"({"DeveloperModeEnabled":true})")),
      ios_rule({"lockdown", "get", "--udid", id},
               answer::out(R"({"ActivationState":"Activated","ActivationStateAcknowledged":true})", 0,
                           R"({"level":"warning","msg":"go-ios agent is not running"})"
                           "\n")),
      ios_rule({"prepare", "cloudconfig", "--udid", id},
               answer::out(R"({"CloudConfiguration":{"ConfigurationWasApplied":false}})")),
  };
}

void add_rules(fake_tool_runner& tools, const std::vector<tool_rule>& rules) {
  for (const auto& r : rules) tools.on(r.tool, r.args, {r.response});
}

// A fake that answers `overrides` first, which so win, then the phone's own rules.
void answer_as_phone(fake_tool_runner& tools, const std::vector<tool_rule>& overrides = {}) {
  add_rules(tools, overrides);
  add_rules(tools, phone_rules());
}

DeviceInfo read(fake_tool_runner& tools, const char* id = udid) {
  return test_support::run_async([](std::string id, fake_tool_runner& tools) -> awaitable<DeviceInfo> {
    DeviceInfo d(std::move(id));
    co_await read_device_info(d, tools);
    co_return d;
  }(id, tools));
}

std::vector<std::string> tool_calls(const fake_tool_runner& tools) {
  std::vector<std::string> out;
  for (const auto& c : tools.calls()) {
    std::string line = c.front();
    for (std::size_t i = 1; i < c.size(); ++i) line += " " + c[i];
    out.push_back(line);
  }
  return out;
}

class read_device_info_test : public ::testing::Test {
 protected:
  void SetUp() override { reset_battery_caches_for_tests(); }
  void TearDown() override { reset_battery_caches_for_tests(); }
};

TEST_F(read_device_info_test, paired_phone_with_full_facts) {
  fake_tool_runner tools;
  answer_as_phone(tools);
  test_support::log_capture capture;
  auto d = read(tools);

  EXPECT_EQ(device_object(d), (json{
                            {"udid", udid},
                            {"model", "iPhone 13"},
                            {"device_name", "iPhone di Marco"},
                            {"os_version", "17.4.1"},
                            {"serial_number", "F2LXK0ABCDEF"},
                            {"imei", "356789012345678"},
                            {"region", "Italia"},
                            {"fmip_locked", false},
                            {"color", "Starlight"},
                            {"battery_level", static_cast<double>(0.85f)},
                            {"battery_health_pct", static_cast<double>(static_cast<float>(2951.0 / 3279.0 * 100))},
                            {"battery_cycle_count", 412},
                            {"battery_design_capacity_mah", 3279},
                            {"companion_installed", true},
                            {"developer_mode_enabled", true},
                            {"activated", true},
                            {"needs_pairing", false},
                            {"model_number", "MLPF3"},
                            {"baseband_version", "3.02.01"},
                            {"wifi_address", "4c:e6:c0:1a:2b:3c"},
                            {"bluetooth_address", "4c:e6:c0:1a:2b:3d"},
                            {"battery_serial", "F8Y0215ABCD1234"},
                            {"battery_manufacture_year", 2020},
                            {"platform", "ios"},
                        }));

  // One command after another, in this order; the IMEI query is skipped (the dump had one)
  // and GasGauge is not needed once the registry answered.
  const std::string u = udid;
  EXPECT_EQ(tool_calls(tools), (std::vector<std::string>{
                                   "ideviceinfo -u " + u,
                                   "ideviceinfo -u " + u + " -k DeviceEnclosureColor",
                                   "ideviceinfo -u " + u + " -q com.apple.mobile.battery",
                                   "ios batteryregistry --udid=" + u,
                                   "idevicediagnostics -u " + u + " ioregentry AppleSmartBattery",
                                   "ideviceinstaller -u " + u + " list -b it.kelvoru.zavrik",
                                   "ios devmode get --udid " + u,
                                   "ideviceinfo -u " + u + " -k ActivationState",
                                   "ios lockdown get --udid " + u,
                                   "ios prepare cloudconfig --udid " + u,
                               }));
  EXPECT_TRUE(capture.messages(spdlog::level::warn).empty());
  EXPECT_EQ(capture.messages(spdlog::level::debug, macos_target),
            std::vector<std::string>{"ideviceinfo ok: 'iPhone di Marco' " + u +
                                     " — iOS 17.4.1 — SN F2LXK0ABCDEF — IMEI 356789012345678"});
}

TEST_F(read_device_info_test, phone_that_needs_pairing_runs_nothing_else) {
  fake_tool_runner tools;
  answer_as_phone(tools, {info_rule({}, answer::err("ERROR: Could not connect to lockdownd: Invalid HostID (-21)\n", 255))});
  test_support::log_capture capture;
  auto d = read(tools);

  DeviceInfo expected(udid);
  expected.needs_pairing = true;
  EXPECT_EQ(device_object(d), device_object(expected));
  EXPECT_EQ(tools.calls().size(), 1u);
  EXPECT_EQ(capture.messages(spdlog::level::warn, macos_target),
            std::vector<std::string>{"ideviceinfo fallito per " + std::string(udid) +
                                     " (device non paired?): ERROR: Could not connect to lockdownd: Invalid HostID (-21)"});
  EXPECT_TRUE(capture.messages(spdlog::level::debug, macos_target).empty());
}

TEST_F(read_device_info_test, missing_ideviceinfo_marks_the_phone_as_needing_pairing) {
  fake_tool_runner tools;
  answer_as_phone(tools, {{"ideviceinfo", {"**"}, answer::missing()}});
  test_support::log_capture capture;
  auto d = read(tools);

  EXPECT_TRUE(d.needs_pairing);
  EXPECT_EQ(d.developer_mode_enabled, std::nullopt);
  EXPECT_FALSE(d.companion_installed);
  // Only the dump was tried, and it could not start.
  EXPECT_EQ(tool_calls(tools), std::vector<std::string>{"ideviceinfo -u " + std::string(udid)});
  auto warnings = capture.messages(spdlog::level::warn, macos_target);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("ideviceinfo non trovato: ")) << warnings[0];
}

TEST_F(read_device_info_test, later_queries_fill_what_the_dump_lacked) {
  struct row {
    const char* what;
    std::vector<tool_rule> overrides;
    std::string color;
    std::string imei;
  };
  const std::string dump_without_imei = [] {
    std::string s(ideviceinfo_all);
    s.replace(s.find("IMEI: "), 21, "IMEI: ");
    s.replace(s.find("IMEI2: "), 22, "IMEI2: ");
    return s;
  }();
  const row rows[] = {
      {"enclosure colour answers nothing: DeviceColor is named",
       {info_rule({"-k", "DeviceEnclosureColor"}, answer::out("  \n"))}, "Midnight", "356789012345678"},
      {"enclosure colour failing still counts (status not examined)",
       {info_rule({"-k", "DeviceEnclosureColor"}, answer::out("#123456\n", 1))}, "#123456", "356789012345678"},
      {"no IMEI in the dump: the query's 15 digits", {info_rule({}, answer::out(dump_without_imei))}, "Starlight",
       "356789012345678"},
      {"no IMEI in the dump and a 13-byte answer",
       {info_rule({}, answer::out(dump_without_imei)),
        info_rule({"-k", "InternationalMobileEquipmentIdentity"}, answer::out(" 3567890123456 \n"))},
       "Starlight", ""},
      {"no colour code anywhere",
       {info_rule({}, answer::out("ProductType: iPhone14,5\nIMEI: 356789012345678\n")),
        info_rule({"-k", "DeviceEnclosureColor"}, answer::out(""))},
       "", "356789012345678"},
  };
  for (const auto& r : rows) {
    reset_battery_caches_for_tests();
    fake_tool_runner tools;
    answer_as_phone(tools, r.overrides);
    auto d = read(tools);
    EXPECT_EQ(d.color, r.color) << r.what;
    EXPECT_EQ(d.imei, r.imei) << r.what;
  }
}

TEST_F(read_device_info_test, activation_rules) {
  struct row {
    const char* what;
    std::vector<tool_rule> overrides;
    bool activated;
    bool lockdown_get_runs;
  };
  const std::string unacknowledged = R"({"ActivationState":"Activated","ActivationStateAcknowledged":false})";
  const answer applied = answer::out(R"({"CloudConfiguration":{"ConfigurationWasApplied":true}})");
  const row rows[] = {
      {"Unactivated: lockdown get skipped", {info_rule({"-k", "ActivationState"}, answer::out("Unactivated\n"))},
       false, false},
      {"Unactivated, but a cloud configuration was applied",
       {info_rule({"-k", "ActivationState"}, answer::out("Unactivated\n")),
        ios_rule({"prepare", "cloudconfig", "**"}, applied)},
       true, false},
      {"Activated but not acknowledged", {ios_rule({"lockdown", "get", "**"}, answer::out(unacknowledged))}, false,
       true},
      {"not acknowledged, configuration applied",
       {ios_rule({"lockdown", "get", "**"}, answer::out(unacknowledged)),
        ios_rule({"prepare", "cloudconfig", "**"}, applied)},
       true, true},
      {"ActivationState failing keeps the default",
       {info_rule({"-k", "ActivationState"}, answer::out("Unactivated\n", 255))}, true, true},
      {"ActivationState blank keeps the default", {info_rule({"-k", "ActivationState"}, answer::out(" \n"))}, true,
       true},
      {"lockdown get failing changes nothing", {ios_rule({"lockdown", "get", "**"}, answer::out(unacknowledged, 1))},
       true, true},
  };
  for (const auto& r : rows) {
    reset_battery_caches_for_tests();
    fake_tool_runner tools;
    answer_as_phone(tools, r.overrides);
    auto d = read(tools);
    EXPECT_EQ(d.activated, r.activated) << r.what;
    bool ran = false;
    for (const auto& argv : tools.calls_of("ios")) ran = ran || argv.at(0) == "lockdown";
    EXPECT_EQ(ran, r.lockdown_get_runs) << r.what;
  }
}

TEST_F(read_device_info_test, later_failures_leave_their_fields_and_only_lockdown_get_is_logged) {
  fake_tool_runner tools;
  answer_as_phone(tools, {
                             ios_rule({"lockdown", "get", "**"},
                                      answer::err(R"({"level":"error","msg":"failed connecting to lockdown"})"
                                                  "\n",
                                                  1)),
                             ios_rule({"prepare", "cloudconfig", "**"}, answer::err("boom\n", 1)),
                             info_rule({"-q", "com.apple.mobile.battery"}, answer::out("", 255)),
                             {"ideviceinstaller", {"**"}, answer::out("", 1)},
                         });
  test_support::log_capture capture;
  auto d = read(tools);
  EXPECT_EQ(d.battery_level, 0.0f);
  EXPECT_FALSE(d.companion_installed);
  EXPECT_TRUE(capture.messages(spdlog::level::warn, macos_target).empty());
  auto debug = capture.messages(spdlog::level::debug, macos_target);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "ios lockdown get fallito per " + std::string(udid) +
                          ": {\"level\":\"error\",\"msg\":\"failed connecting to lockdown\"}"),
            debug.end());
  for (const auto& line : debug) {
    EXPECT_EQ(line.find("boom"), std::string::npos) << line;
    EXPECT_EQ(line.find("cloudconfig"), std::string::npos) << line;
  }
}

// How many runs of `tool` had `arg` among their arguments.
std::size_t runs_of(const fake_tool_runner& tools, const std::string& tool, std::string_view arg) {
  std::size_t n = 0;
  for (const auto& argv : tools.calls_of(tool)) n += std::find(argv.begin(), argv.end(), arg) != argv.end();
  return n;
}

TEST_F(read_device_info_test, battery_figures_are_read_once_per_phone) {
  fake_tool_runner tools;
  add_rules(tools, phone_rules());
  add_rules(tools, phone_rules("OTHER-PHONE"));

  auto first = read(tools);
  auto second = read(tools);
  EXPECT_EQ(device_object(first), device_object(second));
  EXPECT_EQ(second.battery_cycle_count, 412);
  EXPECT_EQ(second.battery_serial, "F8Y0215ABCD1234");
  EXPECT_EQ(runs_of(tools, "ios", "batteryregistry"), 1u);
  EXPECT_EQ(runs_of(tools, "idevicediagnostics", "AppleSmartBattery"), 1u);
  // The rest of the facts are read afresh every time.
  EXPECT_EQ(runs_of(tools, "ios", "devmode"), 2u);

  // The caches are per UDID: another phone is read on its own.
  auto other = read(tools, "OTHER-PHONE");
  EXPECT_EQ(other.battery_cycle_count, 412);
  EXPECT_EQ(other.battery_serial, "F8Y0215ABCD1234");
  EXPECT_EQ(runs_of(tools, "ios", "batteryregistry"), 2u);
  EXPECT_EQ(runs_of(tools, "idevicediagnostics", "AppleSmartBattery"), 2u);
}

TEST_F(read_device_info_test, gas_gauge_stands_in_for_the_registry) {
  fake_tool_runner tools;
  answer_as_phone(tools, {ios_rule({"batteryregistry", "*"}, answer::out("", 1))});
  auto d = read(tools);
  EXPECT_EQ(d.battery_cycle_count, 300);
  EXPECT_EQ(d.battery_design_capacity_mah, 3000);
  EXPECT_EQ(d.battery_health_pct, 90.0f);
  EXPECT_EQ(tools.calls_of("idevicediagnostics").at(0),
            (std::vector<std::string>{"-u", udid, "diagnostics", "GasGauge"}));
}

// A gauge without a design capacity gives no health figure, so no battery figures at all:
// nothing is cached, and the next read asks again.
TEST_F(read_device_info_test, gas_gauge_without_design_capacity_gives_no_figures) {
  std::string no_design = gas_gauge_xml;
  no_design.replace(no_design.find("<integer>3000</integer>"), 23, "<integer>0</integer>");
  fake_tool_runner tools;
  answer_as_phone(tools, {ios_rule({"batteryregistry", "*"}, answer::out("", 1)),
                          diagnostics_rule({"-u", udid, "diagnostics", "GasGauge"}, answer::out(no_design))});
  auto d = read(tools);
  EXPECT_EQ(d.battery_health_pct, std::nullopt);
  EXPECT_EQ(d.battery_cycle_count, std::nullopt);
  EXPECT_EQ(d.battery_design_capacity_mah, std::nullopt);
  read(tools);
  EXPECT_EQ(runs_of(tools, "idevicediagnostics", "GasGauge"), 2u);
}

TEST_F(read_device_info_test, registry_with_zero_design_capacity_is_cached_as_zero_health) {
  fake_tool_runner tools;
  answer_as_phone(tools, {ios_rule({"batteryregistry", "*"},
                                   answer::out(R"({"CycleCount":5,"DesignCapacity":0,"NominalChargeCapacity":2900})"))});
  auto d = read(tools);
  EXPECT_EQ(d.battery_health_pct, 0.0f);
  read(tools);
  EXPECT_EQ(runs_of(tools, "ios", "batteryregistry"), 1u);
}

TEST_F(read_device_info_test, no_battery_answer_is_asked_again_next_time) {
  fake_tool_runner tools;
  answer_as_phone(tools, {
                             ios_rule({"batteryregistry", "*"}, answer::out("", 1)),
                             diagnostics_rule({"-u", udid, "diagnostics", "GasGauge"},
                                              answer::out("<plist><dict><key>Status</key><string>Failure</string>"
                                                          "</dict></plist>")),
                             diagnostics_rule({"-u", udid, "ioregentry", "AppleSmartBattery"}, answer::out("", 255)),
                         });
  auto first = read(tools);
  EXPECT_EQ(first.battery_health_pct, std::nullopt);
  EXPECT_EQ(first.battery_cycle_count, std::nullopt);
  EXPECT_EQ(first.battery_design_capacity_mah, std::nullopt);
  EXPECT_EQ(first.battery_serial, std::nullopt);
  EXPECT_EQ(first.battery_manufacture_year, std::nullopt);
  read(tools);
  // Registry, GasGauge and the serial entry run on both reads.
  EXPECT_EQ(runs_of(tools, "ios", "batteryregistry"), 2u);
  EXPECT_EQ(runs_of(tools, "idevicediagnostics", "GasGauge"), 2u);
  EXPECT_EQ(runs_of(tools, "idevicediagnostics", "AppleSmartBattery"), 2u);
}

TEST_F(read_device_info_test, undatable_battery_serial_is_cached_without_a_year) {
  fake_tool_runner tools;
  answer_as_phone(tools, {diagnostics_rule({"-u", udid, "ioregentry", "AppleSmartBattery"},
                                           answer::out(smart_battery_xml("XYZ")))});
  auto d = read(tools);
  EXPECT_EQ(d.battery_serial, "XYZ");
  EXPECT_EQ(d.battery_manufacture_year, std::nullopt);
  auto again = read(tools);
  EXPECT_EQ(again.battery_serial, "XYZ");
  EXPECT_EQ(tools.calls_of("idevicediagnostics").size(), 1u);
}

}  // namespace
}  // namespace zavrik_agent::ios::lockdown::macos
