#pragma once
// Host tests that only read the phone's record from a fresh device list (iOS version,
// serial number, IMEI), and the two shared results for a phone that is not paired or
// not connected.

#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/tool_runner.hpp"
#include "tests/result.hpp"

namespace zavrik_agent::tests::passive {

using ios::lockdown::macos::DeviceInfo;

inline constexpr std::string_view NOT_PAIRED_REASON = "Device non paired — esegui: idevicepair pair";
inline constexpr std::string_view NOT_FOUND_ERROR = "Device non trovato — verificare connessione USB";
inline constexpr std::string_view IMEI_UNAVAILABLE_REASON =
    "IMEI non disponibile — device non paired o iOS non supportato";

// The record of `udid` in a fresh device list (every phone's facts are read), or none.
awaitable<std::optional<DeviceInfo>> find_device(const std::string& udid, ios::tool_runner& tools);

// skip, raw {"udid", "reason": NOT_PAIRED_REASON}.
TestResult not_paired_result(std::string_view test_code, std::string_view udid);
// error, raw {"udid", "error": NOT_FOUND_ERROR}.
TestResult not_found_result(std::string_view test_code, std::string_view udid);

// The verdicts on a looked-up record; none means the phone was not listed.
TestResult ios_version_result(std::string_view udid, const std::optional<DeviceInfo>& device);
TestResult device_serial_result(std::string_view udid, const std::optional<DeviceInfo>& device);
TestResult device_imei_from_record(std::string_view udid, const std::optional<DeviceInfo>& device);

// The phone's own IMEI answer: the trimmed text when it has at least 14 bytes.
std::optional<std::string> imei_from_answer(std::string_view output);
// pass, raw {"udid", "imei"}.
TestResult imei_pass_result(std::string_view udid, std::string imei);

awaitable<TestResult> run_ios_version(const std::string& udid, ios::tool_runner& tools);
awaitable<TestResult> run_device_serial(const std::string& udid, ios::tool_runner& tools);
// Asks the phone first; only without an answer does it build the device list.
awaitable<TestResult> run_device_imei(const std::string& udid, ios::tool_runner& tools);

}  // namespace zavrik_agent::tests::passive
