/*
 * Shared result plumbing for the host tests. wire_name gives each TestStatus its text form, and
 * test_result_frame wraps a TestResult into a "test_result" frame for one UDID. skip_result and
 * error_result build results without measurements, and send_frame serialises a frame and passes it
 * to a FrameSender.
 */
#include "tests/result.hpp"

#include "core/logging.hpp"
#include "tests/log_target.hpp"

namespace zavrik_agent::tests {

std::string_view wire_name(TestStatus status) {
  switch (status) {
    case TestStatus::pass: return "pass";
    case TestStatus::fail: return "fail";
    case TestStatus::skip: return "skip";
    case TestStatus::error: return "error";
  }
  // A value outside the four named statuses is sent as "error".
  return "error";
}

json test_result_frame(std::string_view udid, const TestResult& result) {
  return json{
      {"type", "test_result"},
      {"udid", udid},
      {"test_code", result.test_code},
      {"status", wire_name(result.status)},
      {"measured_value", core::json_optional(result.measured_value)},
      {"expected_value", core::json_optional(result.expected_value)},
      {"raw", result.raw},
  };
}

namespace {

// A result without measurement: raw holds the UDID and one explanation under `key`.
TestResult unmeasured_result(std::string test_code, TestStatus status, std::string_view udid, const char* key,
                             std::string text) {
  TestResult r;
  r.test_code = std::move(test_code);
  r.status = status;
  // raw holds exactly two keys, "udid" and the key given, which is "reason" for skips and "error"
  // for errors.
  r.raw = json{{"udid", udid}, {key, std::move(text)}};
  return r;
}

}  // namespace

TestResult skip_result(std::string test_code, std::string_view udid, std::string reason) {
  return unmeasured_result(std::move(test_code), TestStatus::skip, udid, "reason", std::move(reason));
}

TestResult error_result(std::string test_code, std::string_view udid, std::string error) {
  return unmeasured_result(std::move(test_code), TestStatus::error, udid, "error", std::move(error));
}

awaitable<void> send_frame(json frame, const FrameSender& sender) {
  auto sent = co_await sender.send(core::to_json_text(frame));
  // A failed send is only logged; the coroutine still completes normally, so callers cannot tell
  // that it happened.
  if (!sent) core::logger(tests::LOG_TARGET).warn("send_frame: canale chiuso: {}", sent.error());
}

}  // namespace zavrik_agent::tests
