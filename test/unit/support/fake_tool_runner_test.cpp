// The fake tool runner the device tests rely on: its table, its held runs, its children, and
// what it records of each call.
#include "support/fake_tool_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "core/task.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::test_support {
namespace {

using namespace std::chrono_literals;

TEST(fake_tool_runner, answers_in_turn_repeats_the_last_and_records_every_call) {
  fake_tool_runner tools;
  tools.on("ios", {"devmode", "get", "--udid", "*"}, {answer::out("a"), answer::err("b", 2)});
  run_async([&]() -> awaitable<void> {
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await tools.run("ios", {"devmode", "get", "--udid", "U" + std::to_string(i)});
      seen.push_back(r->stdout_bytes + r->stderr_bytes + std::to_string(r->exit_code));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a0", "b2", "b2"}));
    auto unmatched = co_await tools.run("ios", {"devmode"});
    EXPECT_EQ(unmatched.error(), "fake: no answer for ios devmode");
  }());
  EXPECT_EQ(tools.calls().size(), 4u);
  EXPECT_EQ(tools.calls_of("ios").at(1), (std::vector<std::string>{"devmode", "get", "--udid", "U1"}));
}

TEST(fake_tool_runner, a_held_run_ends_when_released_or_at_its_bound) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", {"*"}, {answer::held()});
  run_async([&]() -> awaitable<void> {
    auto bounded = co_await tools.run_for(20ms, "idevicedevmodectl", {"enable"});
    EXPECT_FALSE(bounded.has_value());
    auto ex = co_await asio::this_coro::executor;
    // The releasing task outlives this statement, so it takes the runner as a parameter.
    core::spawn(ex, [](fake_tool_runner& t) -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      co_await timer.async_wait(use_awaitable);
      t.release_held();
    }(tools), "release");
    auto r = co_await tools.run("idevicedevmodectl", {"confirm"});
    EXPECT_TRUE(r.has_value());
  }());
}

TEST(fake_tool_runner, children_run_until_killed_or_have_ended_at_once) {
  fake_tool_runner tools;
  tools.on("iproxy", {"7654", "7654", "--udid", "*"}, {answer{}, answer::exited(1)});
  run_async([&]() -> awaitable<void> {
    auto first = co_await tools.start("iproxy", {"7654", "7654", "--udid", "A"});
    EXPECT_EQ((*first)->try_wait(), std::nullopt);
    (*first)->kill();
    EXPECT_EQ((co_await (*first)->wait()).text(), "signal: 9 (SIGKILL)");
    auto second = co_await tools.start("iproxy", {"7654", "7654", "--udid", "B"});
    auto ended = (*second)->try_wait();
    EXPECT_TRUE(ended && ended->text() == "exit status: 1");
  }());
  auto kids = tools.children();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_TRUE(kids[0]->killed && kids[0]->reaped && kids[0]->dropped);
  EXPECT_FALSE(kids[1]->killed);
}

TEST(fake_tool_runner, two_stars_at_the_end_match_any_remaining_arguments) {
  fake_tool_runner tools;
  tools.on("ideviceinfo", {"-u", "*", "**"}, {answer::out("open")});
  tools.on("ios", {"**"}, {answer::out("any")});
  struct row {
    const char* tool;
    std::vector<std::string> args;
    std::optional<std::string> out;  // none: no rule matched
  };
  const row rows[] = {
      {"ideviceinfo", {"-u", "U"}, "open"},  // none remaining
      {"ideviceinfo", {"-u", "U", "-k", "SerialNumber"}, "open"},
      {"ideviceinfo", {"-u"}, std::nullopt},  // the fixed part still has to match
      {"ideviceinfo", {"-x", "U"}, std::nullopt},
      {"ios", {}, "any"},
      {"ios", {"lockdown", "get", "--udid", "U"}, "any"},
      {"idevice_id", {"-l"}, std::nullopt},  // the tool is never a pattern
  };
  for (const auto& r : rows) {
    auto ran = run_async(tools.run(r.tool, r.args));
    EXPECT_EQ(ran ? std::optional<std::string>(ran->stdout_bytes) : std::nullopt, r.out)
        << r.tool << " with " << r.args.size() << " arguments";
  }
  // The fake answers the host commands from the same table, unless another fake is named.
  EXPECT_EQ(&tools.host_commands(), &tools);
  fake_tool_runner host;
  host.on("brew", {"--version"}, {answer::out("Homebrew 4.2.0")});
  tools.answer_host_commands_with(host);
  auto brew = run_async(tools.host_commands().run("brew", {"--version"}));
  ASSERT_TRUE(brew);
  EXPECT_EQ(brew->stdout_bytes, "Homebrew 4.2.0");
  EXPECT_EQ(host.calls_of("brew").size(), 1u);
  EXPECT_TRUE(tools.calls_of("brew").empty()) << "a host command is recorded where it was answered";
}

TEST(fake_tool_runner, an_effect_runs_when_the_call_is_made_and_a_killed_run_keeps_its_output) {
  temp_dir dir;
  fake_tool_runner tools;
  // What a tool leaves behind is there while it still runs.
  auto write_named = [](const std::vector<std::string>& args) { std::ofstream(args.back()) << "written"; };
  tools.on("idevicecrashreport", {"--keep", "*"}, {answer::held().with_effect(write_named)});
  tools.on("ideviceinfo", {"*"}, {answer::out("partial\n", 0, "bye\n").killed_by(SIGTERM).with_effect(write_named)});
  const auto kept = (dir / "kept").string();
  run_async([&]() -> awaitable<void> {
    auto bounded = co_await tools.run_for(20ms, "idevicecrashreport", {"--keep", kept});
    EXPECT_FALSE(bounded.has_value());
    EXPECT_TRUE(std::filesystem::exists(kept));

    auto killed = co_await tools.run("ideviceinfo", {(dir / "other").string()});
    EXPECT_TRUE(killed.has_value());
    if (!killed) co_return;
    EXPECT_FALSE(killed->success());
    EXPECT_EQ(killed->code(), std::nullopt);
    EXPECT_EQ(killed->status_text(), "signal: 15 (SIGTERM)");
    EXPECT_EQ(killed->stdout_bytes, "partial\n");
    EXPECT_EQ(killed->stderr_bytes, "bye\n");
  }());
  EXPECT_TRUE(std::filesystem::exists(dir / "other"));
}

TEST(fake_tool_runner, each_run_records_its_options_and_when_it_started) {
  fake_tool_runner tools;
  tools.on("ios", {"tunnel", "start", "--userspace"}, {answer::out("").after(30ms)});
  const core::run_options first{.discard_output = true, .end_with_agent = true, .working_dir = "/somewhere"};
  run_async([&]() -> awaitable<void> {
    (void)co_await tools.run("ios", {"tunnel", "start", "--userspace"}, first);
    (void)co_await tools.run_for(1s, "ios", {"tunnel", "start", "--userspace"}, {.kill_on_abandon = true});
  }());
  auto runs = tools.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0]->options.discard_output && runs[0]->options.end_with_agent);
  EXPECT_FALSE(runs[0]->options.kill_on_abandon);
  EXPECT_EQ(runs[0]->options.working_dir, std::filesystem::path("/somewhere"));
  EXPECT_TRUE(runs[1]->options.kill_on_abandon);
  EXPECT_EQ(runs[1]->options.working_dir, std::nullopt);
  // The second call was made once the first had answered, after its delay.
  EXPECT_GE(runs[1]->started - runs[0]->started, 30ms);
}

}  // namespace
}  // namespace zavrik_agent::test_support
