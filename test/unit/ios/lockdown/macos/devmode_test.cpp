// Developer-mode enable through the fake tool runner: the polls, the confirms and the bound.

#include "ios/lockdown/macos/devmode.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/wait_helpers.hpp"
#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::run_async;

const dev_mode_timing fast{.enable_limit = 50ms, .poll_interval = 1ms, .after_confirm = 1ms, .confirm_limit = 50ms};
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

run_result run(fake_tool_runner& tools, dev_mode_enables& enables) {
  test_support::log_capture logs;
  bool enabled = run_async(enable_developer_mode("U", tools, fast, enables));
  const auto devmodectl = tools.calls_of("idevicedevmodectl");
  return {enabled, tools.calls_of("ios").size(),
          static_cast<std::size_t>(std::count(devmodectl.begin(), devmodectl.end(), confirm_args)),
          logs.messages(spdlog::level::warn, "zavrik_agent::ios::lockdown::macos"),
          logs.messages(spdlog::level::debug, "zavrik_agent::ios::lockdown::macos")};
}

run_result run(fake_tool_runner& tools) {
  dev_mode_enables enables;
  return run(tools, enables);
}

std::size_t enables_of(const fake_tool_runner& tools, const std::string& udid) {
  const auto calls = tools.calls_of("idevicedevmodectl");
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), std::vector<std::string>{"-u", udid, "enable"}));
}

TEST(enable_developer_mode, already_on_answers_at_the_first_look) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::err("whatever", 3)});
  tools.on("ios", query_args, {on()});
  auto r = run(tools);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.queries, 1u);
  EXPECT_EQ(r.confirms, 0u);
  EXPECT_EQ(r.debug, std::vector<std::string>{"idevicedevmodectl enable U → status=exit status: 3 stderr=whatever"});
}

TEST(enable_developer_mode, thirty_unanswered_polls_then_false_without_confirm) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::out("")});
  tools.on("ios", query_args, {unknown()});
  auto r = run(tools);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.queries, 31u) << "the first look and 30 polls";
  EXPECT_EQ(r.confirms, 0u);
}

TEST(enable_developer_mode, false_at_a_poll_goes_to_the_confirms) {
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

TEST(enable_developer_mode, five_confirms_then_false) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::out("")});
  tools.on("idevicedevmodectl", confirm_args, {answer::err("no", 1)});
  tools.on("ios", query_args, {unknown(), off(), unknown()});
  auto r = run(tools);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.confirms, 5u);
  EXPECT_EQ(r.queries, 2u + 5u);
}

TEST(enable_developer_mode, missing_tool_ends_at_once) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::missing("No such file or directory")});
  tools.on("ios", query_args, {on()});
  auto r = run(tools);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.queries, 0u);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"idevicedevmodectl non trovato: No such file or directory"});
}

// A confirm that never ends costs its bound, then is ended; the attempts go on and the run
// answers, as with any other failing confirm.
TEST(enable_developer_mode, a_hanging_confirm_is_ended_at_its_bound) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::out("")});
  tools.on("idevicedevmodectl", confirm_args, {answer::held()});
  tools.on("ios", query_args, {unknown(), off(), unknown()});
  dev_mode_enables enables;
  test_support::log_capture logs;
  run_async([](fake_tool_runner& tools, dev_mode_enables& enables) -> awaitable<void> {
    auto enabled = co_await core::test_wait::within(5s, enable_developer_mode("U", tools, fast, enables));
    CO_ASSERT_TRUE(enabled.has_value());
    EXPECT_FALSE(*enabled);
  }(tools, enables));
  std::size_t confirms = 0;
  for (const auto& r : tools.runs()) {
    if (r->argv != std::vector<std::string>{"idevicedevmodectl", "-u", "U", "confirm"}) continue;
    ++confirms;
    EXPECT_TRUE(r->abandoned);
    EXPECT_TRUE(r->killed) << "no confirm is left running";
  }
  EXPECT_EQ(confirms, 5u);
  EXPECT_EQ(tools.calls_of("ios").size(), 2u + 5u) << "a query after every confirm";
  EXPECT_TRUE(logs.messages(spdlog::level::warn, "zavrik_agent::ios::lockdown::macos").empty());
}

// The command outlives its bound: the wait ends, the command is not ended, and once it ends by
// itself it is gone from the table.
TEST(enable_developer_mode, a_hanging_enable_is_left_running_past_the_bound) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::held()});
  tools.on("ios", query_args, {on()});
  dev_mode_enables enables;
  test_support::log_capture logs;
  run_async([](fake_tool_runner& tools, dev_mode_enables& enables) -> awaitable<void> {
    EXPECT_TRUE(co_await enable_developer_mode("U", tools, fast, enables));
    EXPECT_EQ(tools.calls_of("ios").size(), 1u) << "the first look follows the bound";
    auto runs = tools.runs();
    CO_ASSERT_TRUE(runs.size() == 2);
    EXPECT_EQ(runs[0]->argv, (std::vector<std::string>{"idevicedevmodectl", "-u", "U", "enable"}));
    EXPECT_TRUE(runs[0]->running);
    EXPECT_FALSE(runs[0]->killed);
    EXPECT_EQ(enables.running(), 1u);
    tools.release_held();
    EXPECT_TRUE(co_await core::test_wait::eventually([&] { return enables.running() == 0; }));
    EXPECT_FALSE(runs[0]->running);
    EXPECT_FALSE(runs[0]->killed);
  }(tools, enables));
  EXPECT_EQ(logs.messages(spdlog::level::warn, "zavrik_agent::ios::lockdown::macos"),
            std::vector<std::string>{"idevicedevmodectl enable U: timeout (passcode presente o reboot lento?)"});
}

// Clicks on a phone whose enable still runs (past its bound or not) wait on that command; only
// once it has ended does a click start another.
TEST(enable_developer_mode, enables_of_a_phone_share_the_command_that_still_runs) {
  using namespace asio::experimental::awaitable_operators;
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::held(), answer::err("second", 2)});
  tools.on("idevicedevmodectl", {"-u", "V", "enable"}, {answer::held()});
  tools.on("ios", {"devmode", "get", "--udid", "*"}, {on()});
  dev_mode_enables enables;
  test_support::log_capture logs;
  run_async([](fake_tool_runner& tools, dev_mode_enables& enables) -> awaitable<void> {
    for (int click = 0; click < 20; ++click) {
      EXPECT_TRUE(co_await enable_developer_mode("U", tools, fast, enables)) << click;
    }
    // At the same moment, too.
    co_await (enable_developer_mode("U", tools, fast, enables) && enable_developer_mode("U", tools, fast, enables));
    EXPECT_TRUE(co_await enable_developer_mode("V", tools, fast, enables));
    EXPECT_EQ(enables_of(tools, "U"), 1u);
    EXPECT_EQ(enables_of(tools, "V"), 1u) << "another phone has its own";
    EXPECT_EQ(enables.running(), 2u);

    // A click whose bound outlasts the command reports the command's own outcome.
    auto patient = fast;
    patient.enable_limit = 10s;
    asio::steady_timer later(co_await asio::this_coro::executor, 30ms);
    co_await (enable_developer_mode("U", tools, patient, enables) &&
              [](asio::steady_timer& t, fake_tool_runner& tools) -> awaitable<void> {
                co_await t.async_wait(use_awaitable);
                tools.release_held();
              }(later, tools));
    EXPECT_TRUE(co_await core::test_wait::eventually([&] { return enables.running() == 0; }));

    EXPECT_TRUE(co_await enable_developer_mode("U", tools, fast, enables));
    EXPECT_EQ(enables_of(tools, "U"), 2u) << "the command has ended: a new click starts another";
  }(tools, enables));
  const auto debug = logs.messages(spdlog::level::debug, "zavrik_agent::ios::lockdown::macos");
  EXPECT_EQ(debug, (std::vector<std::string>{"idevicedevmodectl enable U → status=exit status: 0 stderr=",
                                             "idevicedevmodectl enable U → status=exit status: 2 stderr=second"}));
  EXPECT_EQ(logs.messages(spdlog::level::warn, "zavrik_agent::ios::lockdown::macos").size(), 23u)
      << "each click that stopped waiting says so";
}

// Clicks waiting together on one running enable all hear that it ended, not only the first
// to be woken: each hands the end on to the next.
TEST(enable_developer_mode, every_click_waiting_on_an_enable_hears_its_end) {
  using namespace asio::experimental::awaitable_operators;
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", enable_args, {answer::held()});
  tools.on("ios", query_args, {on()});
  dev_mode_enables enables;
  run_async([](fake_tool_runner& tools, dev_mode_enables& enables) -> awaitable<void> {
    auto patient = fast;
    patient.enable_limit = 60s;
    auto clicks = [](fake_tool_runner& tools, dev_mode_enables& enables, dev_mode_timing t) -> awaitable<void> {
      auto [first, second] = co_await (enable_developer_mode("U", tools, t, enables) &&
                                       enable_developer_mode("U", tools, t, enables));
      EXPECT_TRUE(first);
      EXPECT_TRUE(second);
    };
    auto end_enable = [](fake_tool_runner& tools) -> awaitable<void> {
      co_await core::test_wait::eventually([&] { return tools.runs().size() == 1; });
      co_await core::test_wait::sleep_for(20ms);  // both clicks are waiting by now
      tools.release_held();
    };
    EXPECT_TRUE(co_await core::test_wait::finishes_within(5s, clicks(tools, enables, patient) && end_enable(tools)))
        << "a click sat out its bound";
  }(tools, enables));
  EXPECT_EQ(enables_of(tools, "U"), 1u);
}

}  // namespace
}  // namespace zavrik_agent::ios::lockdown::macos
