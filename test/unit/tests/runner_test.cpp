/*
 * Drives run_host_test, which maps a test code to its host test, through a real frame channel and
 * checks every frame and log line it produces. In each case shown, a run queues a progress frame
 * at 0.0, then one at 1.0, then one test_result frame, in that order. Unknown codes and a closed
 * channel are covered without tools. The fixture cases script the tools so that each known code
 * reaches its own test. Log checks filter on the tests log target, so messages from other modules
 * do not disturb the expected lists.
 */
#include "tests/runner.hpp"

#include <gtest/gtest.h>

#include "ios/lockdown/macos/facts.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/fake_tool_runner.hpp"

namespace zavrik_agent::tests {
namespace {

using nlohmann::json;
using test_support::answer;
using test_support::fake_tool_runner;

// The logger name the runner logs under. Filtering on it keeps messages from other targets out of
// the compared lists.
constexpr std::string_view tests_target = "zavrik_agent::tests";

TEST(host_test_codes, the_seven_codes_in_comparison_order) {
  std::vector<std::string_view> codes;
  // The order of HOST_TEST_CODES is the order pinned here, so moving an entry fails this test.
  for (const auto& t : HOST_TEST_CODES) codes.push_back(t.code);
  EXPECT_EQ(codes, (std::vector<std::string_view>{"device_info", "ios_version", "device_serial", "device_imei",
                                                  "battery_health", "component_check", "panic_log"}));
}

// Both ends of the range must serialize as floating-point text, 0.0 and 1.0, rather than as the
// integers 0 and 1.
TEST(test_progress_frame, zero_and_one_keep_their_fraction) {
  EXPECT_EQ(core::to_json_text(test_progress_frame("X", "device_info", 0.0)),
            R"({"progress":0.0,"test_code":"device_info","type":"test_progress","udid":"X"})");
  EXPECT_EQ(core::to_json_text(test_progress_frame("X", "device_info", 1.0)),
            R"({"progress":1.0,"test_code":"device_info","type":"test_progress","udid":"X"})");
}

// Runs the runner through a real frame channel and returns every frame it queued.
std::vector<std::string> run_and_collect(std::string udid, std::string code, ios::tool_runner& tools) {
  return test_support::run_async(
      [](std::string udid, std::string code, ios::tool_runner& tools) -> awaitable<std::vector<std::string>> {
        auto [sender, receiver] = core::make_frame_channel(co_await asio::this_coro::executor);
        // After the run returns, the sender is dropped so the channel closes. The receive loop
        // below then stops once the queued frames are drained instead of waiting forever.
        co_await run_host_test(udid, code, sender, tools);
        { auto drop = std::move(sender); }
        std::vector<std::string> frames;
        while (auto f = co_await receiver.receive()) frames.push_back(std::move(*f));
        co_return frames;
      }(std::move(udid), std::move(code), tools));
}

// Builds the expected progress frame text. value is passed as text so that 0.0 keeps its decimal
// point, and the doubled braces are literal braces for fmt.
std::string progress(std::string_view udid, std::string_view code, const char* value) {
  return fmt::format(R"({{"progress":{},"test_code":"{}","type":"test_progress","udid":"{}"}})", value, code, udid);
}

TEST(run_host_test, unknown_codes_get_an_error_result_between_the_progress_frames) {
  // Each code differs from a real one only by case, a trailing space, emptiness or embedded
  // quotes. The match must therefore be exact, and the code must be escaped in every frame.
  for (std::string code : {"Device_info", "device_info ", "", "\"quoted\""}) {
    fake_tool_runner tools;
    test_support::log_capture capture;
    auto frames = run_and_collect("X", code, tools);
    const std::string escaped = core::to_json_text(code);  // the code as a JSON string, quotes included
    ASSERT_EQ(frames.size(), 3u) << code;
    EXPECT_EQ(frames[0], R"({"progress":0.0,"test_code":)" + escaped + R"(,"type":"test_progress","udid":"X"})");
    EXPECT_EQ(frames[1], R"({"progress":1.0,"test_code":)" + escaped + R"(,"type":"test_progress","udid":"X"})");
    // The error text embeds the code, so the whole message is escaped as one JSON string rather
    // than splicing the code in raw.
    EXPECT_EQ(frames[2], R"({"expected_value":null,"measured_value":null,"raw":{"error":)" +
                             core::to_json_text("test '" + code + "' non implementato") +
                             R"(,"udid":"X"},"status":"error","test_code":)" + escaped +
                             R"(,"type":"test_result","udid":"X"})")
        << code;
    // One warning names the unknown code, and two info lines bracket the run with its start and
    // its completion status.
    EXPECT_EQ(capture.messages(spdlog::level::warn, tests_target),
              std::vector<std::string>{"Test sconosciuto: '" + code + "'"});
    EXPECT_EQ(capture.messages(spdlog::level::info, tests_target),
              (std::vector<std::string>{"Avvio test '" + code + "' per udid 'X'",
                                        "Test '" + code + "' completato per udid 'X' — status: error"}));
    EXPECT_TRUE(tools.calls().empty()) << "an unknown code runs no tool";
  }
}

TEST(run_host_test, closed_channel_costs_one_warning_per_frame) {
  test_support::log_capture capture;
  fake_tool_runner tools;
  test_support::run_async([](ios::tool_runner& tools) -> awaitable<void> {
    auto [sender, receiver] = core::make_frame_channel(co_await asio::this_coro::executor);
    { auto gone = std::move(receiver); }  // the dashboard disconnected
    co_await run_host_test("X", "no_such_test", sender, tools);
  }(tools));
  // Each of the three frames costs one send_frame warning. The unknown-code warning falls after
  // the first of them, matching the order progress, dispatch, progress, result.
  EXPECT_EQ(capture.messages(spdlog::level::warn, tests_target),
            (std::vector<std::string>{"send_frame: canale chiuso: channel closed", "Test sconosciuto: 'no_such_test'",
                                      "send_frame: canale chiuso: channel closed",
                                      "send_frame: canale chiuso: channel closed"}));
  // The run went on to its end.
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Test 'no_such_test' completato per udid 'X' — status: error"));
}

class run_host_test_with_tools : public ::testing::Test {
 protected:
  void SetUp() override { ios::lockdown::macos::reset_battery_caches_for_tests(); }
};

TEST_F(run_host_test_with_tools, device_test_for_a_phone_not_listed) {
  fake_tool_runner tools;
  // No phone is listed and none is in the USB registry, so device_info reports not found as an
  // error.
  tools.on("idevice_id", {"-l"}, {answer::out("")});
  tools.on("ioreg", {"**"}, {answer::out("+-o Root  <class IORegistryEntry>\n")});
  test_support::log_capture capture;
  auto frames = run_and_collect("X", "device_info", tools);
  EXPECT_EQ(frames, (std::vector<std::string>{
                        progress("X", "device_info", "0.0"),
                        progress("X", "device_info", "1.0"),
                        R"({"expected_value":null,"measured_value":null,"raw":{"error":"Device non trovato — )"
                        R"(verificare connessione USB","udid":"X"},"status":"error","test_code":"device_info",)"
                        R"("type":"test_result","udid":"X"})",
                    }));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Test 'device_info' completato per udid 'X' — status: error"));
  // A phone that is not found is an expected result and produces no warning.
  EXPECT_TRUE(capture.messages(spdlog::level::warn, tests_target).empty());
}

TEST_F(run_host_test_with_tools, each_code_reaches_its_own_test) {
  // A phone the agent sees but cannot read; every test answers for it in its own way.
  fake_tool_runner tools;
  // Only the listing answers. Every other call fails with status 255, so the status for each code
  // shows how that test treats a listed phone it cannot read.
  tools.on("idevice_id", {"-l"}, {answer::out("X\n")});
  // Every other command line of any tool the agent runs.
  for (const char* tool : {"idevice_id", "ideviceinfo", "ideviceinstaller", "idevicepair", "idevicediagnostics",
                           "idevicecrashreport", "idevicedevmodectl", "iproxy", "ios", "ioreg", "networksetup",
                           "security", "brew"}) {
    // "**" covers any arguments. idevice_id is registered here too, yet device_info still passes
    // in the table below.
    tools.on(tool, {"**"}, {answer::err("ERROR: No device found!\n", 255)});
  }
  struct row {
    const char* code;
    const char* status;
  };
  const row rows[] = {
      {"device_info", "pass"}, {"ios_version", "skip"}, {"device_serial", "skip"},
      {"device_imei", "skip"}, {"battery_health", "skip"}, {"component_check", "error"}, {"panic_log", "skip"},
  };
  for (const auto& r : rows) {
    auto frames = run_and_collect("X", r.code, tools);
    ASSERT_EQ(frames.size(), 3u) << r.code;
    EXPECT_EQ(frames[0], progress("X", r.code, "0.0"));
    EXPECT_EQ(frames[1], progress("X", r.code, "1.0"));
    // Only type, code and status are checked, because the raw body differs from test to test.
    auto result = json::parse(frames[2]);
    EXPECT_EQ(result.at("type"), "test_result");
    EXPECT_EQ(result.at("test_code"), r.code);
    EXPECT_EQ(result.at("status"), r.status) << r.code << ": " << frames[2];
  }
}

}  // namespace
}  // namespace zavrik_agent::tests
