/*
 * Turns one phone's record from a device list into pass, skip or error results for the iOS
 * version, serial number and IMEI. Each run_ function calls find_device, which lists every phone,
 * then hands the optional record to a pure verdict function. run_device_imei first asks
 * ideviceinfo for the IMEI key and falls back to the record only when that gives no usable answer.
 * not_found_result and not_paired_result are the shared error and skip outcomes.
 */
#include "tests/passive/passive.hpp"

#include "core/text.hpp"
#include "ios/lockdown/macos/listing.hpp"

namespace zavrik_agent::tests::passive {

namespace {

constexpr std::string_view ios_version_code = "ios_version";
constexpr std::string_view device_serial_code = "device_serial";
constexpr std::string_view device_imei_code = "device_imei";

// A record whose facts could not be read keeps the placeholder version.
bool has_os_version(const DeviceInfo& d) { return !d.os_version.empty() && d.os_version != "unknown"; }

// value is copied into measured_value before it is moved into raw under key; in the other order
// measured_value would read a moved-from string.
TestResult pass_result(std::string_view test_code, std::string_view udid, std::string_view key, std::string value) {
  TestResult r;
  r.test_code = std::string(test_code);
  r.status = TestStatus::pass;
  r.measured_value = value;
  r.raw = json{{"udid", udid}, {std::string(key), std::move(value)}};
  return r;
}

}  // namespace

// The first record whose UDID matches exactly is moved out of the local list.
awaitable<std::optional<DeviceInfo>> find_device(const std::string& udid, ios::tool_runner& tools) {
  auto devices = co_await ios::lockdown::macos::list_ios_devices(tools);
  for (auto& d : devices) {
    if (d.udid == udid) co_return std::move(d);
  }
  co_return std::nullopt;
}

TestResult not_paired_result(std::string_view test_code, std::string_view udid) {
  return skip_result(std::string(test_code), udid, std::string(NOT_PAIRED_REASON));
}

TestResult not_found_result(std::string_view test_code, std::string_view udid) {
  return error_result(std::string(test_code), udid, std::string(NOT_FOUND_ERROR));
}

// Not listed gives an error, a placeholder version a skip, and anything else a pass carrying the
// version.
TestResult ios_version_result(std::string_view udid, const std::optional<DeviceInfo>& device) {
  if (!device) return not_found_result(ios_version_code, udid);
  if (!has_os_version(*device)) return not_paired_result(ios_version_code, udid);
  return pass_result(ios_version_code, udid, "ios_version", device->os_version);
}

// An empty serial is taken as a phone whose facts could not be read.
TestResult device_serial_result(std::string_view udid, const std::optional<DeviceInfo>& device) {
  if (!device) return not_found_result(device_serial_code, udid);
  if (device->serial_number.empty()) return not_paired_result(device_serial_code, udid);
  return pass_result(device_serial_code, udid, "serial_number", device->serial_number);
}

TestResult device_imei_from_record(std::string_view udid, const std::optional<DeviceInfo>& device) {
  // Not listed is a skip here, not an error: the IMEI may be missing for reasons of the phone.
  if (!device) return skip_result(std::string(device_imei_code), udid, std::string(IMEI_UNAVAILABLE_REASON));
  // A known IMEI passes even when the record also asks for pairing.
  if (!device->imei.empty()) return imei_pass_result(udid, device->imei);
  if (device->needs_pairing) return not_paired_result(device_imei_code, udid);
  return skip_result(std::string(device_imei_code), udid, std::string(IMEI_UNAVAILABLE_REASON));
}

std::optional<std::string> imei_from_answer(std::string_view output) {
  auto imei = core::trim(output);
  // Only length is checked: a 13-byte answer gives none, and any 14 or more bytes are accepted
  // without looking at the characters.
  if (imei.size() < 14) return std::nullopt;
  return std::string(imei);
}

TestResult imei_pass_result(std::string_view udid, std::string imei) {
  return pass_result(device_imei_code, udid, "imei", std::move(imei));
}

awaitable<TestResult> run_ios_version(const std::string& udid, ios::tool_runner& tools) {
  co_return ios_version_result(udid, co_await find_device(udid, tools));
}

awaitable<TestResult> run_device_serial(const std::string& udid, ios::tool_runner& tools) {
  co_return device_serial_result(udid, co_await find_device(udid, tools));
}

awaitable<TestResult> run_device_imei(const std::string& udid, ios::tool_runner& tools) {
  auto run = co_await tools.run("ideviceinfo", {"-u", udid, "-k", "InternationalMobileEquipmentIdentity"});
  // A failed or unsuccessful run, or a short answer, falls through to the device-list lookup.
  if (run && run->success()) {
    if (auto imei = imei_from_answer(run->stdout_text())) co_return imei_pass_result(udid, std::move(*imei));
  }
  co_return device_imei_from_record(udid, co_await find_device(udid, tools));
}

}  // namespace zavrik_agent::tests::passive
