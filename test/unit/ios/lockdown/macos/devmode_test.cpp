// Developer-mode enable through the fake tool runner: the polls, the confirms and the bound.

#include "ios/lockdown/macos/devmode.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::run_async;

const dev_mode_timing fast{.enable_limit = 50ms, .poll_interval = 1ms, .after_confirm = 1ms};
const std::vector<std::string> enable_args = {"-u", "U", "enable"};
const std::vector<std::string> confirm_args = {"-u", "U", "confirm"};
const std::vector<std::string> query_args = {"devmode", "get", "--udid", "U"};

answer on() { return answer::out(R"({"DeveloperModeEnabled":true})"); }
answer off() { return answer::out(R"({"DeveloperModeEnabled":false})"); }
answer unknown() { return answer::err("no device", 1); }

struct run_result {
  bool enabled;
  std::size_t queries;
  std::size_t confirms;
  std::vector<std::string> warnings;
  std::vector<std::string> debug;
};

run_result run(fake_tool_runner& tools) {
  test_support::log_capture logs;
  bool enabled = run_async(enable_developer_mode("U", tools, fast));
  const auto devmodectl = tools.calls_of("idevicedevmodectl");
  return {enabled, tools.calls_of("ios").size(),
          static_cast<std::size_t>(std::count(devmodectl.begin(), devmodectl.end(), confirm_args)),
          logs.messages(spdlog::level::warn, "zavrik_agent::ios::lockdown::macos"),
          logs.messages(spdlog::level::debug, "zavrik_agent::ios::lockdown::macos")};
}

TEST(EnableDeveloperMode, AlreadyOnAnswersAtTheFirstLook) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::err("whatever", 3)});
  tools.on("ios", query_args, {on()});
  auto r = run(tools);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.queries, 1u);
  EXPECT_EQ(r.confirms, 0u);
  EXPECT_EQ(r.debug, std::vector<std::string>{"idevicedevmodectl enable U → status=exit status: 3 stderr=whatever"});
}

TEST(EnableDeveloperMode, ThirtyUnansweredPollsThenFalseWithoutConfirm) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::out("")});
  tools.on("ios", query_args, {unknown()});
  auto r = run(tools);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.queries, 31u) << "the first look and 30 polls";
  EXPECT_EQ(r.confirms, 0u);
}

TEST(EnableDeveloperMode, FalseAtAPollGoesToTheConfirms) {
  // First look off (the polls still come), polls: none, off -> confirms; true after the second.
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::out("")});
  tools.on("idevicedevmodectl", confirm_args, {answer::missing()});
  tools.on("ios", query_args, {off(), unknown(), off(), off(), on()});
  auto r = run(tools);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.queries, 5u);
  EXPECT_EQ(r.confirms, 2u);
  EXPECT_TRUE(r.warnings.empty()) << "a confirm that cannot start is not logged";
}

TEST(EnableDeveloperMode, FiveConfirmsThenFalse) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::out("")});
  tools.on("idevicedevmodectl", confirm_args, {answer::err("no", 1)});
  tools.on("ios", query_args, {unknown(), off(), unknown()});
  auto r = run(tools);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.confirms, 5u);
  EXPECT_EQ(r.queries, 2u + 5u);
}

TEST(EnableDeveloperMode, MissingToolEndsAtOnceAndAHangingEnableIsLeftRunning) {
  {
    fake_tool_runner tools;
    tools.on("idevicedevmodectl", enable_args, {answer::missing("No such file or directory")});
    tools.on("ios", query_args, {on()});
    auto r = run(tools);
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.queries, 0u);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"idevicedevmodectl non trovato: No such file or directory"});
  }
  {
    fake_tool_runner tools;
    // Still running when the bound elapses: the wait ends, the run is not ended.
    tools.on("idevicedevmodectl", enable_args, {answer::out("").after(500ms)});
    tools.on("ios", query_args, {on()});
    auto r = run(tools);
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.warnings,
              std::vector<std::string>{"idevicedevmodectl enable U: timeout (passcode presente o reboot lento?)"});
  }
}

}  // namespace
}  // namespace zavrik_agent::ios::lockdown::macos
