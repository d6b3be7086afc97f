#pragma once
// The record every host-side diagnostic test ends in, and how frames leave subsystem 1.

#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/json_text.hpp"

namespace zavrik_agent::tests {

using core::FrameSender;
using core::json;

enum class TestStatus { pass, fail, skip, error };

std::string_view wire_name(TestStatus status);

struct TestResult {
  std::string test_code;
  TestStatus status = TestStatus::error;
  std::optional<std::string> measured_value;
  std::optional<std::string> expected_value;
  json raw = json::object();
};

// The "test_result" frame of `result` for `udid`: seven keys, absent values as null.
json test_result_frame(std::string_view udid, const TestResult& result);

// A result that measured nothing: raw holds exactly "udid" and "reason" (skip) or "error" (error).
TestResult skip_result(std::string test_code, std::string_view udid, std::string reason);
TestResult error_result(std::string test_code, std::string_view udid, std::string error);

// Serialises `frame` and queues it, waiting for room; a closed channel is logged at WARN.
awaitable<void> send_frame(json frame, const FrameSender& sender);

}  // namespace zavrik_agent::tests
