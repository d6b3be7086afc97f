// On-phone tests through the session, the fake tools and a loopback peer playing the app.

#include "ws_server/phone_tasks/on_phone_tests.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/wait_helpers.hpp"
#include "support/async.hpp"
#include "support/fake_services.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/session_rig.hpp"
#include "ws_server/phone_tasks/companion_link.hpp"
#include "ws_server/phone_tasks/watcher.hpp"
#include "ws_server/phone_tasks/wifi_handover.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace std::chrono_literals;
using core::json;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::run_async;
using test_support::session_rig;
using tcp = asio::ip::tcp;

void phone_answers(fake_tool_runner& tools) {
  tools.on("ios", {"devmode", "get", "--udid", "U"}, {answer::out(R"({"DeveloperModeEnabled":true})")});
  tools.on("ideviceinstaller", {"-u", "U", "list", "-b", "it.kelvoru.zavrik"}, {answer::out("it.kelvoru.zavrik, \"1\", \"Q\"\n")});
  tools.on("ios", {"launch", "it.kelvoru.zavrik", "--udid", "U"}, {answer::out("")});
  tools.on("iproxy", {"*", "7654", "--udid", "U"}, {answer::held()});
}

phone_task_timing fast_timing() {
  phone_task_timing t;
  t.connect = {.after_launch = 1ms, .after_iproxy = 1ms, .between_attempts = 1ms};
  t.exchange = {.test_reply_grace = 2000ms, .apply_wifi_read = 200ms, .wifi_status_read = 200ms};
  return t;
}

// The app: answers each run_test with a result naming the code, after `hold` for "buttons".
awaitable<void> app(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<std::atomic<int>> asked) {
  auto socket = co_await acceptor->async_accept(use_awaitable);
  asio::streambuf in;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(socket, in, '\n', asio::as_tuple(use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    in.consume(n);
    auto msg = json::parse(line);
    ++*asked;
    if (msg["test_code"] == "buttons") co_await core::test_wait::sleep_for(300ms);
    std::string reply = json{{"type", "test_result"}, {"test_code", msg["test_code"]}, {"status", "pass"}}.dump() + "\n";
    co_await asio::async_write(socket, asio::buffer(reply), use_awaitable);
  }
}

// A dashboard's session with phone U, whose app answers on a loopback port and counts the
// tests it was asked to run.
struct app_session {
  explicit app_session(const asio::any_io_executor& ex)
      : rig(ex, &tools),
        acceptor(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    phone_answers(tools);
    rig.state->registry = std::make_shared<DeviceRegistry>(ex, acceptor->local_endpoint().port());
    rig.services->timing = fast_timing();
    core::spawn(ex, app(acceptor, asked), "app");
  }

  fake_tool_runner tools;
  session_rig rig;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
};

TEST(run_companion_test, newest_handle_in_the_slot_and_an_aborted_waiter_releases_the_permit) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    app_session t(ex);
    auto& rig = t.rig;
    CO_ASSERT_TRUE(co_await rig.authenticate());

    for (const char* code : {"buttons", "vibration", "gps"}) {
      EXPECT_TRUE(co_await rig.feed(json{{"type", "run_test"}, {"udid", "U"}, {"test_code", code}}));
    }
    auto slot = co_await get_or_create_device_slot(rig.registry(), "U");
    // The slot holds the newest task (gps); aborting it while it waits leaves the others.
    auto newest = *co_await slot->test_task.lock();
    CO_ASSERT_TRUE(newest.has_value());
    newest->handle.abort();

    auto frames = co_await rig.drain(1500ms);
    std::vector<std::string> results, others;
    for (const auto& f : frames) {
      std::string text = f["type"].get<std::string>() + ":" + f.value("test_code", "");
      (f["type"] == "test_result" ? results : others).push_back(text);
    }
    EXPECT_EQ(results, (std::vector<std::string>{"test_result:buttons", "test_result:vibration"}));
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"companion_connected:", "test_started:buttons", "test_started:gps",
                                                "test_started:vibration"}));
    EXPECT_EQ(*t.asked, 2);
    EXPECT_EQ(*rig.wifi_started, std::vector<std::string>{"U 1"});
    EXPECT_TRUE(newest->handle.finished());
    // Nothing holds the permit now.
    EXPECT_TRUE(slot->exchange_permit.try_acquire().has_value());
  }());
}

// The app for every exchange: a passing result for each test, "connected" for each status
// query, a refusal for each network handed over. One connection at a time, for ever.
awaitable<void> full_app(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<std::vector<std::string>> asked) {
  while (true) {
    auto [aec, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
    if (aec) co_return;
    asio::streambuf in;
    while (true) {
      auto [ec, n] = co_await asio::async_read_until(socket, in, '\n', asio::as_tuple(use_awaitable));
      if (ec) break;
      std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      auto msg = json::parse(line);
      std::string type = msg["type"];
      asked->push_back(type + (msg.contains("test_code") ? ":" + msg["test_code"].get<std::string>() : ""));
      json reply;
      if (type == "run_test") {
        reply = {{"type", "test_result"}, {"test_code", msg["test_code"]}, {"status", "pass"}};
      } else if (type == "wifi_status_query") {
        reply = {{"type", "wifi_status"}, {"raw", {{"connected", "true"}}}};
      } else {
        reply = {{"type", "wifi_apply_result"}, {"status", "failed"}};
      }
      std::string text = reply.dump() + "\n";
      co_await asio::async_write(socket, asio::buffer(text), use_awaitable);
    }
  }
}

// Dashboard A authenticated and stopped reading: its queue is full. Whatever A's task does
// with phone U, holding U's permit and link while it waits for room in A's queue would keep
// dashboard B's test on U from ever running, and the slot's tidying when U goes from ending.
TEST(run_companion_test, a_task_reporting_to_a_full_connection_leaves_the_phone_to_others) {
  enum class a_task { on_phone_test, wifi_watch, wifi_apply };
  struct row {
    a_task task;
    std::vector<std::string> a_frames;  // what A gets once it reads again, after its filler
  } rows[] = {
      {a_task::on_phone_test, {"test_result:buttons"}},
      {a_task::wifi_watch, {"wifi_status"}},
      {a_task::wifi_apply, {"wifi_error", "wifi_status"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.task));
    run_async([&r]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      fake_tool_runner tools;
      phone_answers(tools);
      auto acceptor = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      auto registry = std::make_shared<DeviceRegistry>(ex, acceptor->local_endpoint().port());
      auto asked = std::make_shared<std::vector<std::string>>();
      core::spawn(ex, full_app(acceptor, asked), "app");
      auto services = test_support::fake_services(tools);
      services->timing = fast_timing();
      services->timing.wifi.watch_period = 10ms;
      services->seams.start_link_wifi = [](auto&&...) {};
      const auto& timing = services->timing;

      auto slot = co_await get_or_create_device_slot(*registry, "U");
      {
        auto permit = co_await slot->exchange_permit.acquire();
        auto generation = co_await connect_slot_link("U", *slot, slot->presence(), tools, timing.connect);
        CO_ASSERT_TRUE(generation);
      }

      auto [a, a_rx] = core::make_frame_channel(ex, 1);
      EXPECT_TRUE(co_await a.send("filler"));  // A's queue is full from here on
      auto a_conn = test_support::connection(a, registry, services);
      core::abort_handle a_handle;
      switch (r.task) {
        case a_task::on_phone_test:
          a_handle = core::spawn(ex, run_companion_test(a_conn, slot, {.udid = "U", .test_code = "buttons"}), "A test");
          break;
        case a_task::wifi_watch:
          a_handle = core::spawn(ex, watch_device_wifi(a_conn, "U", slot, 1), "A watch");
          break;
        case a_task::wifi_apply:
          a_handle = core::spawn(ex, apply_wifi_task(a_conn, "U", HostNetwork{"Casa", "pw"}, slot), "A apply");
          break;
      }
      CO_ASSERT_TRUE(co_await core::test_wait::eventually([&] { return !asked->empty(); }));

      auto [b, b_rx] = core::make_frame_channel(ex);
      auto b_test = run_companion_test(test_support::connection(b, registry, services), slot,
                                       {.udid = "U", .test_code = "gps"});
      EXPECT_TRUE(co_await core::test_wait::finishes_within(3s, std::move(b_test)))
          << "B's test waited for A's full queue";
      auto b_result = co_await core::test_wait::within(1s, b_rx.receive());
      CO_ASSERT_TRUE(b_result && *b_result);
      EXPECT_EQ(json::parse(**b_result)["test_code"], "gps");
      EXPECT_EQ(json::parse(**b_result)["status"], "pass");

      EXPECT_TRUE(co_await core::test_wait::finishes_within(2s, tidy_vanished_slot(*registry, "U")))
          << "tidying the slot waited for A's full queue";

      // Nothing of A's was lost: its frames follow the filler, in order, once it reads.
      a.mark_connection_ended();  // ends the watch at its next round
      a_handle.abort();
      auto first = co_await core::test_wait::within(1s, a_rx.receive());
      CO_ASSERT_TRUE(first && *first);
      EXPECT_EQ(**first, "filler");
      std::vector<std::string> seen;
      while (auto f = co_await core::test_wait::within(200ms, a_rx.receive())) {
        if (!*f) break;
        auto frame = json::parse(**f);
        std::string text = frame["type"].get<std::string>() +
                           (frame["type"] == "test_result" ? ":" + frame["test_code"].get<std::string>() : "");
        // The watch checks again each period: its repeated frames count once.
        if (seen.empty() || seen.back() != text) seen.push_back(text);
      }
      EXPECT_EQ(seen, r.a_frames);
      acceptor->close();
    }());
  }
}

// A test aborted while the app runs it closes the link, whose late reply would otherwise be taken
// for the next test's result; the slot names the dashboard that started it.
TEST(run_companion_test, aborted_during_the_exchange_closes_the_link) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    app_session t(ex);
    auto& rig = t.rig;
    CO_ASSERT_TRUE(co_await rig.authenticate());

    EXPECT_TRUE(co_await rig.feed(json{{"type", "run_test"}, {"udid", "U"}, {"test_code", "buttons"}}));
    CO_ASSERT_TRUE(co_await core::test_wait::eventually([&] { return *t.asked == 1; }));
    auto slot = co_await get_or_create_device_slot(rig.registry(), "U");
    auto task = *co_await slot->test_task.lock();
    CO_ASSERT_TRUE(task.has_value());
    EXPECT_TRUE(core::FrameSender::same_connection(task->owner, rig.sender().connection()));
    task->handle.abort();
    CO_ASSERT_TRUE(co_await core::test_wait::eventually([&] { return task->handle.finished(); }));
    EXPECT_FALSE((*co_await slot->companion.lock()).has_value());
    auto frames = co_await rig.drain(500ms);
    for (const auto& f : frames) EXPECT_NE(f["type"], "test_result") << f.dump();
  }());
}

// The phone goes while the older of two tests opens its link: the clean-up aborts the newer one,
// and the older one, whose opening then fails, reports nothing for a phone that is gone.
TEST(run_companion_test, a_phone_gone_during_the_link_opening_gets_no_result) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    fake_tool_runner tools;
    tools.on("ios", {"launch", "it.kelvoru.zavrik", "--udid", "U"}, {answer::held()});
    phone_answers(tools);
    session_rig rig(ex, &tools);
    rig.services->timing = fast_timing();
    CO_ASSERT_TRUE(co_await rig.authenticate());
    for (const char* code : {"buttons", "gps"}) {
      EXPECT_TRUE(co_await rig.feed(json{{"type", "run_test"}, {"udid", "U"}, {"test_code", code}}));
    }
    CO_ASSERT_TRUE(co_await core::test_wait::eventually([&] { return !tools.calls_of("ios").empty() &&
                                                                      tools.calls_of("ios").back()[0] == "launch"; }));
    co_await tidy_vanished_slot(rig.registry(), "U");
    tools.release_held();
    auto frames = co_await rig.drain(300ms);
    for (const auto& f : frames) EXPECT_NE(f["type"], "test_result") << f.dump();
    auto slot = co_await get_or_create_device_slot(rig.registry(), "U");
    EXPECT_TRUE(co_await core::test_wait::eventually([&] { return slot->exchange_permit.try_acquire().has_value(); }));
  }());
}

TEST(auto_enable_dev_mode, read_at_every_call) {
  struct row {
    const char* value;
    bool on;
  } rows[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"tRuE", true}, {"0", false}, {" 1", false},
              {"1 ", false}, {"yes", false}, {"", false}, {"truee", false}, {"\xFF", false}};
  for (const auto& r : rows) {
    setenv("AGENT_AUTO_ENABLE_DEV_MODE", r.value, 1);
    EXPECT_EQ(auto_enable_dev_mode(), r.on) << r.value;
  }
  unsetenv("AGENT_AUTO_ENABLE_DEV_MODE");
  EXPECT_FALSE(auto_enable_dev_mode());
}

}  // namespace
}  // namespace zavrik_agent::ws_server
