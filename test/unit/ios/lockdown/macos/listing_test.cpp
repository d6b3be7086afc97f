/*
 * Tests the macOS iOS-device listing at two levels: the pure parsers for `idevice_id -l` output
 * and for the `ioreg -p IOUSB -l` registry dump, and `list_ios_devices` driven end to end through
 * scripted tool runners. The parser tests pin down trimming, skipping of blank lines, duplicates,
 * how a quoted value is cut out of a line, and how the registry is split into per-device blocks.
 * The end-to-end tests check which commands run, in what order, and which log lines appear. A
 * non-empty UDID list is read with `ideviceinfo` and the registry is left alone; an empty or
 * failed list falls back to the registry, which is run through `host_commands()`. Battery caches
 * are reset before each end-to-end test.
 */
#include "ios/lockdown/macos/listing.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "ios/lockdown/macos/facts.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/fake_tool_runner.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

using test_support::answer;
using test_support::fake_tool_runner;

// --- idevice_id's output --------------------------------------------------------------

TEST(udids_from_output, trims_and_skips_blank_lines) {
  // Each row pairs raw tool output with the UDIDs expected from it, in output order.
  struct row {
    const char* output;
    std::vector<std::string> udids;
  };
  const row rows[] = {
      {"", {}},
      {"\n\n  \n", {}},
      // One UDID between blanks, then a blank line.
      {"  00008110-001A2C3E0E38801E \t\n\n", {"00008110-001A2C3E0E38801E"}},
      // Old-style 40-hex UDID and a new one, with CRLF line ends.
      {"3f5a1c0e9b8d7a6f5e4d3c2b1a0f9e8d7c6b5a49\r\n00008110-001A2C3E0E38801E\r\n",
       {"3f5a1c0e9b8d7a6f5e4d3c2b1a0f9e8d7c6b5a49", "00008110-001A2C3E0E38801E"}},
      // A UDID printed twice stays twice, and the last line needs no line end.
      {"AAA\nBBB\nAAA", {"AAA", "BBB", "AAA"}},
  };
  // Traced example: "AAA\nBBB\nAAA" gives three entries. Repeats are kept, and a final line
  // without a line end still counts.
  for (const auto& r : rows) {
    EXPECT_EQ(udids_from_output(r.output), r.udids) << "output: " << r.output;
  }
}

// `next_udid_line` narrows the caller's span in place. Trace: from {"", "  A ", " ", "B"} the
// first call skips "" and returns the trimmed "A", leaving {" ", "B"}. The second call skips " "
// and returns "B", leaving nothing, and a call on the empty span gives nullopt.
TEST(next_udid_line, consumes_up_to_the_line_it_returns) {
  std::vector<std::string_view> lines{"", "  A ", " ", "B"};
  std::span<const std::string_view> rest(lines);
  EXPECT_EQ(next_udid_line(rest), "A");
  // The blank line after "A" is still in the span: only lines up to and including the returned one
  // are consumed.
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(next_udid_line(rest), "B");
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(next_udid_line(rest), std::nullopt);
}

// --- The USB registry ---------------------------------------------------------------------

TEST(ioreg_quoted_value, takes_the_text_between_the_separator_and_the_last_quote) {
  // A nullopt `value` means the line must be rejected, not read as an empty string.
  struct row {
    std::string_view line;
    std::optional<std::string> value;
  };
  // Together these rows show that the value needs the spaced ` = "` separator and a closing quote
  // after it. A value without spaces around "=", an unquoted number, a lone opening quote or an
  // empty value all give nullopt.
  const row rows[] = {
      {R"(  |       "USB Serial Number" = "00008110001A2C3E0E38801E")", "00008110001A2C3E0E38801E"},
      {R"(  |       "USB Product Name" = "iPhone")", "iPhone"},
      // Quotes inside the value: the last quote of the line closes it.
      {R"("kUSBProductString" = "Anna's "iPhone"")", R"(Anna's "iPhone")"},
      {R"("USB Serial Number" = "")", std::nullopt},
      {R"("USB Address" = 1)", std::nullopt},
      {R"("USB Serial Number"="ABC")", std::nullopt},
      {R"("USB Serial Number" = ")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ioreg_quoted_value(r.line), r.value) << r.line;
  }
}

// `ioreg -p IOUSB -l` of a Mac with a USB-C hub, a keyboard and an iPhone 13.
constexpr std::string_view ioreg_listing = R"(+-o Root  <class IORegistryEntry, id 0x100000100, retain 30>
  {
    "IOKitBuildVersion" = "Darwin Kernel Version 23.4.0: Fri Mar 15 00:10:42 PDT 2024; root:xnu-10063.101.17~1/RELEASE_ARM64_T8103"
    "OS Build Version" = "23E214"
    "OSKernelCPUSubtype" = 18446744072635809794
    "IORegistryPlanes" = {"IOUSB"="IOUSB","IOService"="IOService","IOPower"="IOPower","IODeviceTree"="IODeviceTree"}
  }
  
  +-o AppleT8103USBXHCI@00000000  <class AppleT8103USBXHCI, id 0x1000003a5, registered, matched, active, busy 0 (0 ms), retain 47>
  | {
  |   "IOClass" = "AppleT8103USBXHCI"
  |   "kUSBSleepPortCurrentLimit" = 3000
  |   "locationID" = 0
  | }
  | 
  | +-o USB3.1 Hub@00100000  <class IOUSBHostDevice, id 0x100069e01, registered, matched, active, busy 0 (0 ms), retain 23>
  |   {
  |     "USB Product Name" = "USB3.1 Hub"
  |     "USB Vendor Name" = "GenesysLogic"
  |     "USB Serial Number" = "HUB0042"
  |     "idVendor" = 1507
  |   }
  |   
  |   +-o Magic Keyboard@00110000  <class IOUSBHostDevice, id 0x100069e12, registered, matched, active, busy 0 (0 ms), retain 31>
  |       {
  |         "sessionID" = 77194392818
  |         "kUSBProductString" = "Magic Keyboard"
  |         "USB Product Name" = "Magic Keyboard"
  |         "USB Serial Number" = "F0T1234567PJ"
  |         "idVendor" = 1452
  |       }
  |       
  +-o AppleT8103USBXHCI@01000000  <class AppleT8103USBXHCI, id 0x1000003b8, registered, matched, active, busy 0 (0 ms), retain 40>
    {
      "IOClass" = "AppleT8103USBXHCI"
      "locationID" = 16777216
    }
    
    +-o iPhone@01100000  <class IOUSBHostDevice, id 0x100069f5e, registered, matched, active, busy 0 (0 ms), retain 35>
        {
          "sessionID" = 77210493201
          "USBSpeed" = 3
          "idProduct" = 4776
          "iManufacturer" = 1
          "bDeviceClass" = 0
          "IOPowerManagement" = {"PowerOverrideOn"=Yes,"DevicePowerState"=2,"CurrentPowerState"=2,"CapabilityFlags"=32768,"MaxPowerState"=2,"DriverPowerState"=0}
          "bcdDevice" = 4112
          "iSerialNumber" = 3
          "USB Product Name" = "iPhone"
          "locationID" = 17825792
          "kUSBProductString" = "iPhone di Marco"
          "SupportsIPhoneOS" = Yes
          "IOCFPlugInTypes" = {"9dc7b780-9ec0-11d4-a54f-000a27052861"="IOUSBHostFamily.kext/Contents/PlugIns/IOUSBLib.bundle"}
          "USB Vendor Name" = "Apple Inc."
          "idVendor" = 1452
          "kUSBSerialNumberString" = "00008110001A2C3E0E38801E"
          "USB Serial Number" = "00008110001A2C3E0E38801E"
          "kUSBAddress" = 2
        }
        
)";

// The hub and the keyboard both carry serial numbers, yet only the block marked
// `"SupportsIPhoneOS" = Yes` becomes a device. Its id is the USB serial prefixed with "ioreg:".
TEST(devices_from_ioreg, finds_the_i_phone_among_other_usb_devices) {
  auto devices = devices_from_ioreg(ioreg_listing);
  ASSERT_EQ(devices.size(), 1u);
  const auto& d = devices[0];
  EXPECT_EQ(d.udid, "ioreg:00008110001A2C3E0E38801E");
  // The later of the two product-name lines wins.
  EXPECT_EQ(d.model, "iPhone di Marco");
  // The registry gives no OS version, serial or name, so these fields keep fixed defaults, and the
  // phone is reported as needing pairing.
  EXPECT_EQ(d.os_version, "unknown");
  EXPECT_TRUE(d.needs_pairing);
  EXPECT_TRUE(d.activated);
  EXPECT_EQ(d.serial_number, "");
  EXPECT_EQ(d.device_name, "");
}

// Block trace for this listing. The lines before the first "+-o" form block 1, which has the
// marker and serial BEFORE, so it is kept. The keyboard block has a serial but no marker, so it is
// dropped. The first iPhone block has the marker but no serial, so it is dropped. The second
// iPhone block has both and gives SECOND.
TEST(devices_from_ioreg, blocks_are_cut_at_every_device_line) {
  // The keyboard's serial sits right before the iPhone's line; it must not leak into it.
  const std::string listing =
      "  \"SupportsIPhoneOS\" = Yes\n"
      "  \"USB Serial Number\" = \"BEFORE\"\n"
      "+-o Magic Keyboard@00110000  <class IOUSBHostDevice>\n"
      "    \"USB Serial Number\" = \"F0T1234567PJ\"\n"
      "  +-o iPhone@01100000  <class IOUSBHostDevice>\n"
      "    \"SupportsIPhoneOS\" = Yes\n"
      "    \"USB Product Name\" = \"\"\n"
      "  +-o iPhone@01200000  <class IOUSBHostDevice>\n"
      "    \"SupportsIPhoneOS\" = Yes\n"
      "    \"USB Product Name\" = \"\"\n"
      "    \"USB Serial Number\" = \"SECOND\"\n";
  auto devices = devices_from_ioreg(listing);
  // Four blocks, two devices. The keyboard's serial never reaches the iPhone line that follows it.
  ASSERT_EQ(devices.size(), 2u);
  // The lines before the first device line are a block of their own.
  EXPECT_EQ(devices[0].udid, "ioreg:BEFORE");
  EXPECT_EQ(devices[1].udid, "ioreg:SECOND");
  // An empty product name keeps the default.
  EXPECT_EQ(devices[1].model, "iPhone");
}

// `device_from_ioreg_block` appends at most one `DeviceInfo` to `out`. It does so only when the
// marker reads Yes and a non-empty serial is present.
TEST(device_from_ioreg_block, needs_the_marker_and_a_serial) {
  struct row {
    const char* what;
    std::vector<std::string_view> block;
    bool recorded;
  };
  const row rows[] = {
      {"marker and serial", {R"("SupportsIPhoneOS" = Yes)", R"("USB Serial Number" = "S1")"}, true},
      {"no marker", {R"("USB Product Name" = "iPhone")", R"("USB Serial Number" = "S1")"}, false},
      {"marker says No", {R"("SupportsIPhoneOS" = No)", R"("USB Serial Number" = "S1")"}, false},
      {"no serial line", {R"("SupportsIPhoneOS" = Yes)", R"("USB Product Name" = "iPhone")"}, false},
      {"empty serial", {R"("SupportsIPhoneOS" = Yes)", R"("USB Serial Number" = "")"}, false},
      {"empty block", {}, false},
  };
  for (const auto& r : rows) {
    // A fresh vector for each row keeps one case's output out of the next case's count.
    std::vector<DeviceInfo> out;
    device_from_ioreg_block(r.block, out);
    EXPECT_EQ(out.size(), r.recorded ? 1u : 0u) << r.what;
  }
}

// --- list_ios_devices through the fake tool runner -----------------------------------------

constexpr std::string_view macos_target = "zavrik_agent::ios::lockdown::macos";

// Scripts a single answer for the exact argument list that `list_ios_devices` gives `ioreg`.
void on_ioreg(fake_tool_runner& tools, answer response) { tools.on("ioreg", {"-p", "IOUSB", "-l"}, {std::move(response)}); }

// Keeps only warning-level messages from the macOS listing logger, so logs from other modules
// don't disturb the comparisons.
std::vector<std::string> warnings(const test_support::log_capture& capture) {
  return capture.messages(spdlog::level::warn, macos_target);
}

// Runs the awaitable through `run_async`, so tests can compare the plain vector it yields.
std::vector<DeviceInfo> list(fake_tool_runner& tools) {
  return test_support::run_async(list_ios_devices(tools));
}

class list_ios_devices_test : public ::testing::Test {
 protected:
  // Battery values are cached between calls; clearing them here stops one test's data from shaping
  // the next one's results.
  void SetUp() override { reset_battery_caches_for_tests(); }
};

// Trace: the padded, blank-separated `idevice_id` output gives PHONE-A and PHONE-B. Each phone
// gets exactly one `ideviceinfo` call, which fails with the HostID error. Both phones are still
// returned, flagged as needing pairing. `ioreg` is scripted here but never called, and a debug
// line reports the count of 2.
TEST_F(list_ios_devices_test, reads_every_listed_phone_and_leaves_the_registry_alone) {
  fake_tool_runner tools;
  tools.on("idevice_id", {"-l"}, {answer::out("  PHONE-A \n\nPHONE-B\n")});
  // Neither phone is paired: the reader stops after its first command.
  tools.on("ideviceinfo", {"-u", "*"},
           {answer::err("ERROR: Could not connect to lockdownd: Invalid HostID (-21)\n", 255)});
  on_ioreg(tools, answer::out(std::string(ioreg_listing)));
  test_support::log_capture capture;
  auto devices = list(tools);

  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].udid, "PHONE-A");
  EXPECT_EQ(devices[1].udid, "PHONE-B");
  EXPECT_TRUE(devices[0].needs_pairing);
  EXPECT_EQ(tools.calls_of("ideviceinfo"),
            (std::vector<std::vector<std::string>>{{"-u", "PHONE-A"}, {"-u", "PHONE-B"}}));
  EXPECT_TRUE(tools.calls_of("ioreg").empty());
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "Device iOS (via idevice_id): 2"));
}

// An empty UDID list is the trigger for the registry fallback. The single device found there is
// reported with no warning and exactly one debug line naming the ioreg route.
TEST_F(list_ios_devices_test, empty_list_falls_back_to_the_usb_registry) {
  fake_tool_runner tools;
  tools.on("idevice_id", {"-l"}, {answer::out("")});
  on_ioreg(tools, answer::out(std::string(ioreg_listing)));
  test_support::log_capture capture;
  auto devices = list(tools);

  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].udid, "ioreg:00008110001A2C3E0E38801E");
  EXPECT_TRUE(devices[0].needs_pairing);
  // Nothing is read from a phone known only by its USB serial.
  EXPECT_TRUE(tools.calls_of("ideviceinfo").empty());
  EXPECT_TRUE(warnings(capture).empty());
  EXPECT_EQ(capture.messages(spdlog::level::debug, macos_target),
            std::vector<std::string>{
                "Device iOS (via ioreg, libimobiledevice non disponibile o device non paired): 1"});
}

// `idevice_id` exits with 255 in every row, yet the registry is still read once. A warning appears
// only when stderr is non-blank after trimming, and it is the command followed by the trimmed
// text. Because no phone is found, no debug count line is written either.
TEST_F(list_ios_devices_test, failing_idevice_id_is_logged_only_with_an_error_text) {
  struct row {
    const char* stderr_text;
    std::vector<std::string> warnings;
  };
  const row rows[] = {
      {"", {}},
      {"  \n", {}},
      {"ERROR: Unable to retrieve device list!\n", {"idevice_id -l: ERROR: Unable to retrieve device list!"}},
  };
  // Runner and capture are rebuilt for each row, so call counts and log lines belong to that case
  // alone.
  for (const auto& r : rows) {
    fake_tool_runner tools;
    tools.on("idevice_id", {"-l"}, {answer::err(r.stderr_text, 255)});
    // No iPhone in the registry: nothing to report, nothing logged.
    on_ioreg(tools, answer::out("+-o Root  <class IORegistryEntry>\n  {\n  }\n"));
    test_support::log_capture capture;
    auto devices = list(tools);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(warnings(capture), r.warnings) << r.stderr_text;
    EXPECT_EQ(tools.calls_of("ioreg").size(), 1u);
    EXPECT_TRUE(capture.messages(spdlog::level::debug, macos_target).empty());
  }
}

// When neither tool can be started, each absence gives its own warning, `idevice_id` first and
// then `ioreg`, and the result is empty rather than an error.
TEST_F(list_ios_devices_test, both_tools_missing_give_two_warnings_and_no_phone) {
  fake_tool_runner tools;
  tools.on("idevice_id", {"-l"}, {answer::missing()});
  on_ioreg(tools, answer::missing());
  test_support::log_capture capture;
  auto devices = list(tools);

  EXPECT_TRUE(devices.empty());
  auto lines = warnings(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("idevice_id non disponibile (brew install libimobiledevice): ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("ioreg non disponibile: ")) << lines[1];
}

// Device tools from one table and host commands from another, to tell which one ran ioreg.
class split_runner final : public tool_runner {
 public:
  // `run`, `run_for` and `start` all go to `device`, while `host_commands()` returns `host`. A
  // call in the wrong table fails the comparisons below.
  fake_tool_runner device, host;

  awaitable<core::outcome<ToolOutput>> run(std::string tool, std::vector<std::string> args,
                                           core::run_options options) override {
    return device.run(std::move(tool), std::move(args), options);
  }
  awaitable<std::optional<core::outcome<ToolOutput>>> run_for(std::chrono::steady_clock::duration limit,
                                                              std::string tool, std::vector<std::string> args,
                                                              core::run_options options) override {
    return device.run_for(limit, std::move(tool), std::move(args), options);
  }
  awaitable<core::outcome<std::unique_ptr<running_program>>> start(std::string tool,
                                                                   std::vector<std::string> args) override {
    return device.start(std::move(tool), std::move(args));
  }
  tool_runner& host_commands() override { return host; }
};

// The device table sees only the `idevice_id` call, and the host table sees only the `ioreg` call
// with its full arguments.
TEST_F(list_ios_devices_test, the_registry_comes_from_the_host_commands_never_the_tools_folder) {
  split_runner tools;
  tools.device.on("idevice_id", {"-l"}, {answer::out("")});
  on_ioreg(tools.host, answer::out(std::string(ioreg_listing)));
  auto devices = test_support::run_async(list_ios_devices(tools));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(tools.device.calls(), (std::vector<std::vector<std::string>>{{"idevice_id", "-l"}}));
  EXPECT_EQ(tools.host.calls(), (std::vector<std::vector<std::string>>{{"ioreg", "-p", "IOUSB", "-l"}}));
}

// Two 0xFF bytes make the registry text invalid UTF-8. The listing is then dropped with no warning
// from any logger and no debug line from this one, so no device is reported.
TEST_F(list_ios_devices_test, registry_listing_that_is_not_utf8_is_ignored_silently) {
  // The iPhone block with a lone 0xFF byte in its product name.
  std::string listing(ioreg_listing);
  // `find` locates the product-name suffix, and two of its characters are overwritten in place,
  // keeping the rest of the block unchanged.
  listing.replace(listing.find("di Marco"), 2, "\xff\xff");
  fake_tool_runner tools;
  tools.on("idevice_id", {"-l"}, {answer::out("")});
  on_ioreg(tools, answer::out(listing, 1));
  test_support::log_capture capture;
  auto devices = list(tools);

  EXPECT_TRUE(devices.empty());
  EXPECT_TRUE(capture.messages(spdlog::level::warn).empty());
  EXPECT_TRUE(capture.messages(spdlog::level::debug, macos_target).empty());
}

// An exit status of 3 still yields the iPhone. Set against the previous test, this shows that the
// empty result there comes from the bytes and not from the status.
TEST_F(list_ios_devices_test, registry_exit_status_is_not_examined) {
  fake_tool_runner tools;
  tools.on("idevice_id", {"-l"}, {answer::out("")});
  on_ioreg(tools, answer::out(std::string(ioreg_listing), 3));
  auto devices = list(tools);
  ASSERT_EQ(devices.size(), 1u);
}

}  // namespace
}  // namespace zavrik_agent::ios::lockdown::macos
