#pragma once
// The device_info host test: the phone's record as the device list sees it.

#include <string>

#include "core/asio.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/tool_runner.hpp"
#include "tests/result.hpp"

namespace zavrik_agent::tests::device_info {

// pass, with the record's main facts in raw; "paired" is whether its facts could be read.
TestResult device_info_result(const ios::lockdown::macos::DeviceInfo& device);

// Lists the phones and reports the one with `udid`; not listed gives the not-found error.
awaitable<TestResult> run_device_info(const std::string& udid, ios::tool_runner& tools);

}  // namespace zavrik_agent::tests::device_info
