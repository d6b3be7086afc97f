#pragma once
// The host test runner: announces a test, runs the one its code names and reports
// progress 0.0, progress 1.0 and the result, in that order, on the asking connection.

#include <span>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "ios/tool_runner.hpp"
#include "tests/result.hpp"

namespace zavrik_agent::tests {

using host_test_fn = awaitable<TestResult> (*)(const std::string& udid, ios::tool_runner& tools);

struct host_test {
  std::string_view code;  // compared byte for byte
  host_test_fn run;
};

// The tests the runner knows, in the order their codes are compared.
extern const std::span<const host_test> HOST_TEST_CODES;

// The "test_progress" frame: {"progress", "test_code", "type", "udid"}.
json test_progress_frame(std::string_view udid, std::string_view test_code, double progress);

// The result for a code that no test answers to.
TestResult unknown_test_result(std::string_view udid, std::string_view test_code);

// Runs one host test for `udid` with `tools` and reports it through `sender`. Never fails; a
// closed channel only costs a WARN line per frame.
awaitable<void> run_host_test(const std::string& udid, const std::string& test_code, const FrameSender& sender,
                              ios::tool_runner& tools);

}  // namespace zavrik_agent::tests
