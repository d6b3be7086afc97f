// One listing in flight, shared by every dashboard task that asks for the phones while it runs:
// driven through list_devices over the fake tool runner, with a phone's first read held so that
// the listing is in flight while the callers come and go.
//
// The tests run on one event-loop thread, so callers spawned one after another ask in that
// order, before anything the test does next; the last one spreads callers over threads.
#include "ws_server/shared_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>

#include "core/frame_channel.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/fake_services.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/wait_helpers.hpp"
#include "ws_server/phone_tasks/watcher.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace core::test_wait;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::run_async;
using strings = std::vector<std::string>;
using call_list = std::vector<strings>;
using listing_task = core::joinable_task<std::vector<DeviceInfo>>;

strings udids(const std::vector<DeviceInfo>& devices) {
  strings out;
  for (const auto& d : devices) out.push_back(d.udid);
  return out;
}

std::size_t listings_started(const fake_tool_runner& tools) { return tools.calls_of("idevice_id").size(); }

// The command lines that name `udid`: one phone's reads.
call_list reads_of(const call_list& calls, const std::string& udid) {
  call_list out;
  for (const auto& c : calls) {
    if (std::find(c.begin(), c.end(), udid) != c.end()) out.push_back(c);
  }
  return out;
}

// Whether a read of `udid` is running and held.
bool held(const fake_tool_runner& tools, const std::string& udid) {
  for (const auto& run : tools.runs()) {
    if (run->running && run->argv == strings{"ideviceinfo", "-u", udid}) return true;
  }
  return false;
}

// idevice_id lists each of `listings` in turn (the last repeated); the first read of each phone
// in `held_phones` waits until the test releases it. Every other read fails to start, which the
// facts reader takes in its stride: the phone is still listed.
void answer_phones(fake_tool_runner& tools, const std::vector<strings>& listings, const strings& held_phones) {
  std::vector<answer> answers;
  for (const auto& l : listings) {
    std::string out;
    for (const auto& u : l) out += u + "\n";
    answers.push_back(answer::out(out));
  }
  tools.on("idevice_id", {"-l"}, answers);
  for (const auto& u : held_phones) tools.on("ideviceinfo", {"-u", u}, {answer::held()});
}

// A dashboard of its own: its channel, and the connection its tasks take.
struct dashboard {
  dashboard(const asio::any_io_executor& ex, std::shared_ptr<DeviceRegistry> registry,
            std::shared_ptr<const agent_services> services)
      : channel(core::make_frame_channel(ex)),
        conn(test_support::connection(channel.first, std::move(registry), std::move(services))) {}
  std::pair<core::FrameSender, core::frame_receiver> channel;
  dashboard_connection conn;

  // The watcher's own check: the dashboard has gone.
  std::function<bool()> gone() const {
    return [&sender = conn.sender] { return sender.connection_closed(); };
  }
  void leave() const { conn.sender.mark_connection_ended(); }
};

listing_task spawn_listing(const asio::any_io_executor& ex, const dashboard& d, std::function<bool()> stop = {}) {
  return core::spawn_joinable(ex, list_devices(d.conn, std::move(stop)), "list");
}

// The records a finished caller got.
awaitable<std::optional<std::vector<DeviceInfo>>> result_of(const listing_task& t) {
  auto got = co_await t.end.wait();
  if (!got) {
    ADD_FAILURE() << got.error();
    co_return std::nullopt;
  }
  co_return std::move(*got);
}

TEST(shared_listing, requests_during_one_listing_share_it_and_a_request_after_it_lists_again) {
  fake_tool_runner tools;
  // The second listing finds a third phone: the later request must see it, not the old result.
  answer_phones(tools, {{"U1", "U2"}, {"U1", "U2", "U3"}}, {"U1"});
  auto services = test_support::fake_services(tools);
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = std::make_shared<DeviceRegistry>(ex);
    dashboard first(ex, registry, services), second(ex, registry, services);
    // A "list_devices", a watcher's cycle and the pairing's look-up, all while one listing runs.
    std::vector<listing_task> callers{spawn_listing(ex, first), spawn_listing(ex, second, second.gone()),
                                      spawn_listing(ex, first)};
    CO_ASSERT_TRUE(co_await eventually([&] { return held(tools, "U1"); }));
    tools.release_held();
    for (auto& c : callers) {
      auto got = co_await result_of(c);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(udids(*got), (strings{"U1", "U2"}));
    }
    EXPECT_EQ(listings_started(tools), 1u);
    const call_list once = tools.calls();
    EXPECT_FALSE(reads_of(once, "U2").empty());

    auto later = spawn_listing(ex, first);
    CO_ASSERT_TRUE(co_await eventually([&] { return held(tools, "U1"); }));
    tools.release_held();
    auto got = co_await result_of(later);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(udids(*got), (strings{"U1", "U2", "U3"}));
    // The same commands again, in the same order, for the phones already read once.
    const call_list all = tools.calls();
    const call_list again(all.begin() + static_cast<std::ptrdiff_t>(once.size()), all.end());
    EXPECT_EQ(listings_started(tools), 2u);
    for (const char* u : {"U1", "U2"}) EXPECT_EQ(reads_of(again, u), reads_of(once, u)) << u;
  }());
}

// The pairing's look-up of a phone it has just paired: a listing that has read the phone before
// the pairing holds no record of it as it is now.
TEST(shared_listing, a_caller_that_needs_phones_read_after_its_request_joins_only_before_the_first_read) {
  struct row {
    const char* name;
    const char* held_at;  // where the listing in flight stands when the pairing asks
    std::size_t listings;
  } rows[] = {
      {"the listing is still asking idevice_id", "idevice_id", 1},
      {"the listing is reading the first phone", "U1", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    const bool at_udids = std::string(r.held_at) == "idevice_id";
    // The first listing waits where the row says; a later one does not.
    answer listed = answer::out("U1\n");
    answer held_listed = listed;
    held_listed.hold = true;
    tools.on("idevice_id", {"-l"}, {at_udids ? held_listed : listed, listed});
    tools.on("ideviceinfo", {"-u", "U1"},
             {at_udids ? answer::out("") : answer::held(), answer::out("ProductVersion: 17.4.1\n")});
    auto services = test_support::fake_services(tools);
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto registry = std::make_shared<DeviceRegistry>(ex);
      dashboard watched(ex, registry, services), paired(ex, registry, services);
      auto cycle = spawn_listing(ex, watched, watched.gone());
      CO_ASSERT_TRUE(co_await eventually([&] {
        for (const auto& run : tools.runs()) {
          if (run->running && run->argv[0] == (at_udids ? "idevice_id" : "ideviceinfo")) return true;
        }
        return false;
      }));
      auto lookup = core::spawn_joinable(ex, list_devices(paired.conn, {}, listing_age::read_after_request), "lookup");
      if (!at_udids) {
        // A listing of its own, which does not wait for the one in flight.
        auto got = co_await within(2s, lookup.end.wait());
        CO_ASSERT_TRUE(got && *got);
        CO_ASSERT_TRUE((*got)->size() == 1);
        EXPECT_EQ((*got)->front().os_version, "17.4.1");
        EXPECT_FALSE(cycle.handle.finished());
      }
      tools.release_held();
      auto seen = co_await result_of(cycle);
      CO_ASSERT_TRUE(seen);
      EXPECT_EQ(udids(*seen), strings{"U1"});
      if (at_udids) {
        auto got = co_await result_of(lookup);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(udids(*got), strings{"U1"});
      }
      EXPECT_EQ(listings_started(tools), r.listings);
    }());
  }
}

TEST(shared_listing, a_caller_that_stops_leaves_the_listing_to_the_others_and_it_ends_when_all_have) {
  struct row {
    const char* name;
    bool first_stops, second_stops;  // the first caller starts the listing, the second joins it
  } rows[] = {
      {"the joiner's dashboard goes", false, true},
      {"the starter's dashboard goes", true, false},
      {"both dashboards go", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    answer_phones(tools, {{"U1", "U2"}}, {"U1", "U2"});
    auto services = test_support::fake_services(tools);
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto registry = std::make_shared<DeviceRegistry>(ex);
      dashboard first(ex, registry, services), second(ex, registry, services);
      listing_task callers[] = {spawn_listing(ex, first, first.gone()), spawn_listing(ex, second, second.gone())};
      const bool stops[] = {r.first_stops, r.second_stops};
      CO_ASSERT_TRUE(co_await eventually([&] { return held(tools, "U1"); }));
      if (r.first_stops) first.leave();
      if (r.second_stops) second.leave();
      tools.release_held();
      // Asked before the second phone, a caller whose dashboard went stops waiting, with nothing.
      for (int i = 0; i < 2; ++i) {
        if (!stops[i]) continue;
        auto got = co_await result_of(callers[i]);
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty()) << "caller " << i;
      }
      if (r.first_stops && r.second_stops) {
        // No one waits: the listing ended before its next phone, and the next request lists anew.
        EXPECT_TRUE(reads_of(tools.calls(), "U2").empty());
        auto later = spawn_listing(ex, first);
        CO_ASSERT_TRUE(co_await eventually([&] { return held(tools, "U1"); }));
        EXPECT_EQ(listings_started(tools), 2u);
        later.handle.abort();
        (void)co_await later.end.wait();
        co_return;
      }
      // The listing goes on for the caller who still waits.
      CO_ASSERT_TRUE(co_await eventually([&] { return held(tools, "U2"); }));
      for (int i = 0; i < 2; ++i) {
        if (!stops[i]) EXPECT_FALSE(callers[i].handle.finished()) << "caller " << i;
      }
      tools.release_held();
      for (int i = 0; i < 2; ++i) {
        if (stops[i]) continue;
        auto got = co_await result_of(callers[i]);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(udids(*got), (strings{"U1", "U2"}));
      }
      EXPECT_EQ(listings_started(tools), 1u);
    }());
  }
}

TEST(shared_listing, a_watcher_whose_dashboard_went_stops_waiting_and_the_command_still_gets_the_phones) {
  fake_tool_runner tools;
  answer_phones(tools, {{"U1", "U2"}}, {"U1", "U2"});
  auto services = test_support::fake_services(tools);
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = std::make_shared<DeviceRegistry>(ex);
    dashboard command(ex, registry, services), watched(ex, registry, services);
    auto listing = spawn_listing(ex, command);
    auto watcher = core::spawn_joinable(ex, hotplug_loop(watched.conn), "hotplug_loop");
    CO_ASSERT_TRUE(co_await eventually([&] { return held(tools, "U1"); }));
    watched.leave();
    tools.release_held();
    // The loop returns from the listing and ends, while the listing reads the second phone.
    CO_ASSERT_TRUE(co_await finishes_within(2s, [&]() -> awaitable<void> { (void)co_await watcher.end.wait(); }()));
    EXPECT_TRUE(held(tools, "U2"));
    EXPECT_FALSE(listing.handle.finished());
    tools.release_held();
    auto got = co_await result_of(listing);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(udids(*got), (strings{"U1", "U2"}));
    EXPECT_EQ(listings_started(tools), 1u);
  }());
}

TEST(shared_listing, an_aborted_caller_leaves_and_the_last_one_takes_the_listing_with_it) {
  struct row {
    const char* name;
    bool abort_first, abort_second;
  } rows[] = {
      {"the joiner is aborted", false, true},
      {"the starter is aborted", true, false},
      {"both are aborted", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    answer_phones(tools, {{"U1", "U2"}}, {"U1"});
    auto services = test_support::fake_services(tools);
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto registry = std::make_shared<DeviceRegistry>(ex);
      dashboard first(ex, registry, services), second(ex, registry, services);
      listing_task callers[] = {spawn_listing(ex, first), spawn_listing(ex, second)};
      const bool aborted[] = {r.abort_first, r.abort_second};
      CO_ASSERT_TRUE(co_await eventually([&] { return held(tools, "U1"); }));
      for (int i = 0; i < 2; ++i) {
        if (!aborted[i]) continue;
        callers[i].handle.abort();
        auto got = co_await callers[i].end.wait();
        EXPECT_EQ(got.error(), "task was cancelled");
      }
      if (r.abort_first && r.abort_second) {
        // The held read is given up with the listing, and the next request lists anew.
        EXPECT_TRUE(co_await eventually([&] { return tools.abandoned().size() == 1; }));
        auto later = spawn_listing(ex, first);
        CO_ASSERT_TRUE(co_await eventually([&] { return listings_started(tools) == 2; }));
        CO_ASSERT_TRUE(co_await eventually([&] { return held(tools, "U1"); }));
        tools.release_held();
        auto got = co_await result_of(later);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(udids(*got), (strings{"U1", "U2"}));
        co_return;
      }
      tools.release_held();
      for (int i = 0; i < 2; ++i) {
        if (aborted[i]) continue;
        auto got = co_await result_of(callers[i]);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(udids(*got), (strings{"U1", "U2"}));
      }
      EXPECT_TRUE(tools.abandoned().empty());
      EXPECT_EQ(listings_started(tools), 1u);
    }());
  }
}

TEST(shared_listing, a_listing_that_fails_ends_every_wait) {
  fake_tool_runner tools;
  auto services = test_support::fake_services(tools);
  services->seams.list_devices = [](std::function<bool()>) -> awaitable<std::vector<DeviceInfo>> {
    co_await core::sleep_for(20ms);
    throw std::logic_error("boom");
  };
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = std::make_shared<DeviceRegistry>(ex);
    dashboard first(ex, registry, services), second(ex, registry, services);
    listing_task callers[] = {spawn_listing(ex, first), spawn_listing(ex, second, second.gone())};
    for (auto& c : callers) {
      auto got = co_await within(2s, c.end.wait());
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(got->error(), "task panicked: device listing failed: boom");
    }
  }());
}

// Callers on several threads, some of whose dashboards go while they wait: each one that waits
// to the end gets every phone, and none is left waiting. (Run under the thread sanitizer too.)
TEST(shared_listing, callers_on_several_threads_each_get_the_phones_or_stop) {
  fake_tool_runner tools;
  tools.on("idevice_id", {"-l"}, {answer::out("U1\nU2\n")});
  tools.on("ideviceinfo", {"-u", "*"}, {answer::out("").after(1ms)});
  auto services = test_support::fake_services(tools);
  run_async(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto registry = std::make_shared<DeviceRegistry>(ex);
        std::vector<std::unique_ptr<dashboard>> dashboards;
        for (int i = 0; i < 12; ++i) dashboards.push_back(std::make_unique<dashboard>(ex, registry, services));
        for (int round = 0; round < 5; ++round) {
          std::vector<listing_task> callers;
          for (int i = 0; i < 12; ++i) callers.push_back(spawn_listing(ex, *dashboards[i], dashboards[i]->gone()));
          // A third of them go while the listing may be running.
          for (int i = round % 3; i < 12; i += 3) dashboards[i]->leave();
          for (int i = 0; i < 12; ++i) {
            auto got = co_await within(5s, callers[i].end.wait());
            CO_ASSERT_TRUE(got && *got);
            if (dashboards[i]->conn.sender.connection_closed()) {
              EXPECT_TRUE((*got)->empty() || udids(**got) == (strings{"U1", "U2"}));
            } else {
              EXPECT_EQ(udids(**got), (strings{"U1", "U2"})) << "round " << round << ", caller " << i;
            }
          }
          for (auto& d : dashboards) d = std::make_unique<dashboard>(ex, registry, services);
        }
      }(),
      4);
}

}  // namespace
}  // namespace zavrik_agent::ws_server
