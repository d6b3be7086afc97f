/*
 * Checks the passive device tests ios_version, device_serial and device_imei in two ways: as pure
 * verdicts built from an optional DeviceInfo record, and end to end through a tool runner whose
 * command lines are scripted with answers. The helpers device, verdict and expect_verdict let each
 * table row state the record and the whole expected TestResult, and every one of those results
 * must keep expected_value null. The shared raw objects pin the exact error and reason texts that
 * the frames carry. The fixture resets the battery caches before each case, so no state carries
 * over from one run to the next.
 */
#include "tests/passive/passive.hpp"

#include <gtest/gtest.h>

#include "ios/lockdown/macos/facts.hpp"
#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"

namespace zavrik_agent::tests::passive {
namespace {

using nlohmann::json;
using test_support::answer;
using test_support::fake_tool_runner;

// Serializes a result as the dashboard frame, so a test compares the exact wire text, including
// key order and null values.
std::string frame_text(const TestResult& r, std::string_view udid = "U1") {
  return core::to_json_text(test_result_frame(udid, r));
}

// A missing record is an error whose raw object has an error key. An unpaired record is a skip
// whose raw object has a reason key. Both leave the measured and expected values null.
TEST(shared_results, not_paired_and_not_found_as_the_dashboard_receives_them) {
  EXPECT_EQ(frame_text(not_found_result("ios_version", "U1")),
            R"({"expected_value":null,"measured_value":null,"raw":{"error":"Device non trovato — verificare )"
            R"(connessione USB","udid":"U1"},"status":"error","test_code":"ios_version","type":"test_result","udid":"U1"})");
  EXPECT_EQ(frame_text(not_paired_result("device_serial", "U1")),
            R"({"expected_value":null,"measured_value":null,"raw":{"reason":"Device non paired — esegui: idevicepair )"
            R"(pair","udid":"U1"},"status":"skip","test_code":"device_serial","type":"test_result","udid":"U1"})");
}

// Builds a record for UDID U1 with only the fields the passive verdicts read. needs_pairing
// defaults to false, so most rows describe a paired phone.
DeviceInfo device(std::string os_version, std::string serial, std::string imei, bool needs_pairing = false) {
  DeviceInfo d("U1");
  d.os_version = std::move(os_version);
  d.serial_number = std::move(serial);
  d.imei = std::move(imei);
  d.needs_pairing = needs_pairing;
  return d;
}

// The expected outcome of one test. expected_value is left out because every passive verdict must
// keep it null, and expect_verdict checks that separately.
struct verdict {
  TestStatus status;
  std::optional<std::string> measured;
  json raw;
};

// what labels the row, so a failing expectation names the case it came from.
void expect_verdict(const TestResult& r, std::string_view code, const verdict& v, const std::string& what) {
  EXPECT_EQ(r.test_code, code) << what;
  EXPECT_EQ(r.status, v.status) << what;
  EXPECT_EQ(r.measured_value, v.measured) << what;
  EXPECT_EQ(r.expected_value, std::nullopt) << what;
  EXPECT_EQ(r.raw, v.raw) << what;
}

// The raw objects compare as JSON values, so the order of keys written here does not matter.
const json not_found_raw = {{"udid", "U1"}, {"error", "Device non trovato — verificare connessione USB"}};
const json not_paired_raw = {{"udid", "U1"}, {"reason", "Device non paired — esegui: idevicepair pair"}};
const json no_imei_raw = {{"udid", "U1"}, {"reason", "IMEI non disponibile — device non paired o iOS non supportato"}};

TEST(record_verdicts, ios_version_and_serial) {
  struct row {
    const char* what;
    std::optional<DeviceInfo> record;
    verdict ios_version;
    verdict serial;
  };
  // The literal version unknown marks facts that could not be read and turns both tests into a
  // skip. An empty version alone is also a skip, while a known serial still passes.
  const row rows[] = {
      {"not listed", std::nullopt, {TestStatus::error, std::nullopt, not_found_raw},
       {TestStatus::error, std::nullopt, not_found_raw}},
      {"facts unreadable", device("unknown", "", ""), {TestStatus::skip, std::nullopt, not_paired_raw},
       {TestStatus::skip, std::nullopt, not_paired_raw}},
      {"empty version, serial known", device("", "F2LXK0ABCDEF", ""), {TestStatus::skip, std::nullopt, not_paired_raw},
       {TestStatus::pass, "F2LXK0ABCDEF", {{"udid", "U1"}, {"serial_number", "F2LXK0ABCDEF"}}}},
      {"paired", device("17.4.1", "F2LXK0ABCDEF", ""),
       {TestStatus::pass, "17.4.1", {{"udid", "U1"}, {"ios_version", "17.4.1"}}},
       {TestStatus::pass, "F2LXK0ABCDEF", {{"udid", "U1"}, {"serial_number", "F2LXK0ABCDEF"}}}},
      // Only the placeholder itself counts as unreadable.
      {"version Unknown", device("Unknown", "", ""),
       {TestStatus::pass, "Unknown", {{"udid", "U1"}, {"ios_version", "Unknown"}}},
       {TestStatus::skip, std::nullopt, not_paired_raw}},
  };
  // Both builders run against the same record, so the two verdicts in a row describe one phone.
  for (const auto& r : rows) {
    expect_verdict(ios_version_result("U1", r.record), "ios_version", r.ios_version, r.what);
    expect_verdict(device_serial_result("U1", r.record), "device_serial", r.serial, r.what);
  }
}

TEST(record_verdicts, imei_from_the_record) {
  struct row {
    const char* what;
    std::optional<DeviceInfo> record;
    verdict imei;
  };
  // The IMEI verdict differs from the others. A missing record and a paired phone with an empty
  // IMEI both give the no_imei reason, and only needs_pairing gives the not-paired reason.
  const row rows[] = {
      // Not listed is a skip here, unlike the other tests.
      {"not listed", std::nullopt, {TestStatus::skip, std::nullopt, no_imei_raw}},
      {"imei known", device("17.4.1", "S", "356789012345678"),
       {TestStatus::pass, "356789012345678", {{"udid", "U1"}, {"imei", "356789012345678"}}}},
      {"needs pairing", device("unknown", "", "", true), {TestStatus::skip, std::nullopt, not_paired_raw}},
      {"paired without imei (Wi-Fi iPad)", device("17.4.1", "S", ""), {TestStatus::skip, std::nullopt, no_imei_raw}},
  };
  for (const auto& r : rows) expect_verdict(device_imei_from_record("U1", r.record), "device_imei", r.imei, r.what);
}

// The answer is trimmed of surrounding whitespace and then needs at least fourteen bytes. Answers
// of 15 and 14 digits pass, while 13 digits or a lone newline give nullopt.
TEST(imei_from_answer, at_least_fourteen_bytes_after_trimming) {
  EXPECT_EQ(imei_from_answer("356789012345678\n"), "356789012345678");
  EXPECT_EQ(imei_from_answer(" 35678901234567 "), "35678901234567");
  EXPECT_EQ(imei_from_answer("3567890123456\n"), std::nullopt);
  EXPECT_EQ(imei_from_answer("\n"), std::nullopt);
}

// --- The tests through the fake tool runner --------------------------------------------------

void on_imei_query(fake_tool_runner& tools, answer a) {
  // Registers the answer for the single ideviceinfo call that asks the phone for its IMEI key.
  tools.on("ideviceinfo", {"-u", "U1", "-k", "InternationalMobileEquipmentIdentity"}, {std::move(a)});
}

// idevice_id lists U1, whose facts cannot be read (a phone waiting for pairing).
void unpaired_phone_listed(fake_tool_runner& tools) {
  // The listing shows U1, but the facts query fails with status 255. The verdicts read that as a
  // phone that still needs pairing.
  tools.on("idevice_id", {"-l"}, {answer::out("U1\n")});
  tools.on("ideviceinfo", {"-u", "U1"}, {answer::err("ERROR: Could not connect to lockdownd: Invalid HostID (-21)\n", 255)});
}

// No phone at all: idevice_id lists none and the USB registry has no iPhone.
void nothing_connected(fake_tool_runner& tools) {
  tools.on("idevice_id", {"-l"}, {answer::out("")});
  // ioreg answers any arguments with a registry that holds only its root, so the USB lookup finds
  // no phone either.
  tools.on("ioreg", {"**"}, {answer::out("+-o Root  <class IORegistryEntry>\n")});
}

class passive_tests : public ::testing::Test {
 protected:
  // The battery caches in the lockdown facts persist across calls, so each case starts from empty
  // ones.
  void SetUp() override { ios::lockdown::macos::reset_battery_caches_for_tests(); }
};

TEST_F(passive_tests, imei_answered_by_the_phone_skips_the_device_list) {
  fake_tool_runner tools;
  on_imei_query(tools, answer::out("356789012345678\n"));
  auto r = test_support::run_async(run_device_imei("U1", tools));
  expect_verdict(r, "device_imei", {TestStatus::pass, "356789012345678", {{"udid", "U1"}, {"imei", "356789012345678"}}},
                 "answered");
  // A usable IMEI from the direct query settles the test, so the device list is never consulted.
  EXPECT_TRUE(tools.calls_of("idevice_id").empty());
}

TEST_F(passive_tests, imei_falls_back_to_the_device_list) {
  struct row {
    const char* what;
    answer imei_answer;
    void (*listing)(fake_tool_runner&);
    verdict imei;
  };
  // Each row makes the direct query unusable, either with a short answer or with a non-zero exit
  // status even though a good IMEI is on stdout. The verdict then comes from the device listing.
  const row rows[] = {
      {"13-byte answer, phone needs pairing", answer::out("3567890123456\n"), unpaired_phone_listed,
       {TestStatus::skip, std::nullopt, not_paired_raw}},
      {"failed query is not used even with an IMEI on stdout", answer::out("356789012345678\n", 255),
       unpaired_phone_listed, {TestStatus::skip, std::nullopt, not_paired_raw}},
      {"not listed, no answer", answer::err("ERROR: No device found!\n", 255), nothing_connected,
       {TestStatus::skip, std::nullopt, no_imei_raw}},
  };
  for (const auto& r : rows) {
    fake_tool_runner tools;
    on_imei_query(tools, r.imei_answer);
    r.listing(tools);
    expect_verdict(test_support::run_async(run_device_imei("U1", tools)), "device_imei", r.imei, r.what);
    // The fallback lists devices exactly once per run and does not retry.
    EXPECT_EQ(tools.calls_of("idevice_id").size(), 1u) << r.what;
  }
}

TEST_F(passive_tests, version_and_serial_of_a_phone_that_is_not_listed_or_not_paired) {
  {
    fake_tool_runner tools;
    nothing_connected(tools);
    expect_verdict(test_support::run_async(run_ios_version("U1", tools)), "ios_version",
                   {TestStatus::error, std::nullopt, not_found_raw}, "not listed");
    expect_verdict(test_support::run_async(run_device_serial("U1", tools)), "device_serial",
                   {TestStatus::error, std::nullopt, not_found_raw}, "not listed");
  }
  {
    fake_tool_runner tools;
    unpaired_phone_listed(tools);
    expect_verdict(test_support::run_async(run_ios_version("U1", tools)), "ios_version",
                   {TestStatus::skip, std::nullopt, not_paired_raw}, "unpaired");
    // find_device returns the listed record even when its facts cannot be read.
    EXPECT_EQ(test_support::run_async(find_device("U1", tools))->udid, "U1");
    // The UDID is compared exactly.
    EXPECT_EQ(test_support::run_async(find_device("u1", tools)), std::nullopt);
  }
}

}  // namespace
}  // namespace zavrik_agent::tests::passive
