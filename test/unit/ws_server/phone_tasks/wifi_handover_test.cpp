// The Wi-Fi hand-over tasks, with the companion exchanges and the host network replaced by
// scripted ones and the delays shortened.
#include "ws_server/phone_tasks/wifi_handover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "support/wait_helpers.hpp"
#include "core/json_text.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/fake_services.hpp"
#include "support/fake_tool_runner.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace core::test_wait;
using core::json;
using test_support::run_async;

// What the scripted exchanges saw, in order: "apply <udid> <ssid>", "status <udid>".
struct exchange_log {
  // The mutex guards events and connected; permit_was_free is atomic, so note_permit can set it
  // without taking the lock.
  std::mutex mutex;
  std::vector<std::string> events;
  std::deque<bool> connected;  // the answers of successive status checks; false once used up
  std::atomic<bool> permit_was_free{false};  // an exchange ran without its slot's permit

  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool next_connected() {
    std::lock_guard lock(mutex);
    // An empty queue answers false, so a test that scripts no answers sees every status check
    // report the phone as not connected.
    if (connected.empty()) return false;
    bool c = connected.front();
    connected.pop_front();
    return c;
  }
};

// Per-test scaffold: one registry, one frame channel, the shared exchange log and the slots made
// through slot(). The rig must outlive every connection built by env, because the scripted
// exchanges capture this.
struct rig {
  // The channel is split into sender and receiver, each held in an optional so that a test can
  // drop the receiver to simulate a writer that has gone away.
  explicit rig(asio::any_io_executor ex) : registry(std::make_shared<DeviceRegistry>(ex)) {
    auto [tx, rx] = core::make_frame_channel(ex);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  // A connection whose exchanges write to `log` and whose host network is `network`.
  dashboard_connection env(std::optional<HostNetwork> network, std::optional<bool> installed = true,
                           wifi_handover_delays delays = {5ms, 5ms, 20ms}) {
    auto services = test_support::fake_services(tools);
    auto& e = services->seams;
    // The lambda keeps its own copy of network, so passing std::nullopt makes every host-network
    // lookup for this connection report an unknown network.
    e.host_network = [network]() -> awaitable<std::optional<HostNetwork>> { co_return network; };
    e.companion_installed = [installed](const std::string&) -> awaitable<std::optional<bool>> {
      co_return installed;
    };
    // The log is captured by shared_ptr, so each connection built from this rig writes to the same
    // log.
    auto l = log;
    e.apply_wifi = [l, this](const std::string& udid, const core::FrameSender&, companion_cell& companion,
                             const HostNetwork& n) -> awaitable<void> {
      note_permit(udid);
      // The password is part of the event text, so the expected strings show that the whole host
      // network reached the exchange.
      l->add("apply " + udid + " " + n.ssid + " " + n.password);
      co_return;
    };
    e.wifi_status = [l, this](const std::string& udid, const core::FrameSender&,
                              companion_cell&) -> awaitable<bool> {
      note_permit(udid);
      l->add("status " + udid);
      co_return l->next_connected();
    };
    // Each env call can set its own three delays; the defaults keep the waits short enough for the
    // polling helpers.
    services->timing.wifi = delays;
    return test_support::connection(*sender, registry, std::move(services));
  }

  // Every exchange must run holding its phone's permit: a free permit here is a fault.
  void note_permit(const std::string& udid) {
    // Only phones registered through slot() are checked; any other udid passes unnoticed.
    auto it = slots.find(udid);
    if (it == slots.end()) return;
    // If try_acquire succeeds, nobody held the permit while the exchange ran. The acquired permit
    // goes out of scope with the if, so the check does not leave the phone busy.
    if (auto p = it->second->exchange_permit.try_acquire()) log->permit_was_free = true;
  }

  awaitable<std::shared_ptr<DeviceSlot>> slot(const std::string& udid, bool linked) {
    auto s = co_await get_or_create_device_slot(*registry, udid);
    // A slot counts as linked when its companion cell holds a default value. Passing false leaves
    // the cell empty.
    if (linked) (co_await s->companion.lock())->emplace();
    // Recording the slot is what lets note_permit check exchanges for this phone.
    slots[udid] = s;
    co_return s;
  }

  // The frames queued so far.
  awaitable<std::vector<json>> frames() {
    std::vector<json> out;
    // The loop takes frames until 30ms pass with none arriving (within returns empty) or the
    // channel yields an empty item, which means it is closed.
    while (auto item = co_await within(30ms, receiver->receive())) {
      if (!*item) break;
      out.push_back(json::parse(**item));
    }
    co_return out;
  }

  test_support::fake_tool_runner tools;  // answers nothing: every exchange is scripted
  std::shared_ptr<DeviceRegistry> registry;
  std::optional<core::FrameSender> sender;
  std::optional<core::frame_receiver> receiver;
  std::shared_ptr<exchange_log> log = std::make_shared<exchange_log>();
  std::map<std::string, std::shared_ptr<DeviceSlot>> slots;
};

// Matches the "apply U1 Casa pw" strings that the tests expect.
const HostNetwork casa{"Casa", "pw"};

// Each row checks that the reason depends only on the installed answer: an unknown answer
// (nullopt) gets the same text as true.
TEST(connect_wifi_task, without_a_link_tells_whether_the_app_is_missing) {
  struct row {
    std::optional<bool> installed;
    const char* reason;
  };
  const row rows[] = {
      {false,
       "QXCompanion non è installata su questo device. Installala dall'App Store, poi ricollega il cavo USB."},
      {true, "Companion non ancora connessa a questo device — riprova tra qualche secondo."},
      {std::nullopt, "Companion non ancora connessa a questo device — riprova tra qualche secondo."},
  };
  for (const auto& r : rows) {
    // Each row gets a fresh rig, so frames, slots and log entries do not carry over between rows.
    run_async([&]() -> awaitable<void> {
      rig t(co_await asio::this_coro::executor);
      // No slot() call comes first, so the count of 1 below shows that the task created the slot
      // itself.
      co_await connect_wifi_task(t.env(casa, r.installed), "U1");
      auto frames = co_await t.frames();
      EXPECT_EQ(frames, (std::vector<json>{{{"type", "wifi_error"}, {"udid", "U1"}, {"reason", r.reason}}}));
      EXPECT_TRUE(t.log->seen().empty());
      auto slots = co_await t.registry->slots.lock();
      EXPECT_EQ(slots->count("U1"), 1u) << "the phone got its slot";
    }());
  }
}

TEST(connect_wifi_task, with_a_link_applies_then_checks_or_says_the_network_is_unknown) {
  run_async([]() -> awaitable<void> {
    rig t(co_await asio::this_coro::executor);
    co_await t.slot("U1", true);
    // With no host network, the task sends only the unknown-network frame and runs no exchange.
    co_await connect_wifi_task(t.env(std::nullopt), "U1");
    EXPECT_EQ(co_await t.frames(), (std::vector<json>{{{"type", "wifi_network_unknown"}, {"udid", "U1"}}}));
    EXPECT_TRUE(t.log->seen().empty());

    // The same rig is used again, now with a network. No answers are scripted, so the single
    // status check reports false, and the task still stops after one apply.
    co_await connect_wifi_task(t.env(casa), "U1");
    EXPECT_EQ(t.log->seen(), (std::vector<std::string>{"apply U1 Casa pw", "status U1"}));
    EXPECT_FALSE(t.log->permit_was_free);
  }());
}

TEST(push_wifi_to_devices, applies_to_every_linked_phone_and_skips_the_others) {
  run_async([]() -> awaitable<void> {
    rig t(co_await asio::this_coro::executor);
    co_await t.slot("A", true);
    co_await t.slot("B", false);
    co_await t.slot("C", true);
    // push_wifi_to_devices may return before its work runs, hence the 30ms sleep before checking
    // that nothing happened.
    co_await push_wifi_to_devices(t.env(std::nullopt));
    co_await sleep_for(30ms);
    EXPECT_TRUE(t.log->seen().empty()) << "no host network: nothing is sent";

    co_await push_wifi_to_devices(t.env(casa));
    // Four events: an apply and a status for each of A and C. B is unlinked and gets nothing.
    EXPECT_TRUE(co_await eventually([&] { return t.log->seen().size() == 4; }));
    auto seen = t.log->seen();
    // A and C run concurrently and their events may interleave, so they are sorted before
    // comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"apply A Casa pw", "apply C Casa pw", "status A", "status C"}));
    EXPECT_FALSE(t.log->permit_was_free);
  }());
}

// The trace is check, then apply and check again, with at most two applies. Three false answers
// therefore give the longest sequence, five events.
TEST(ensure_device_wifi, stops_at_the_first_connected_check_and_tries_at_most_twice) {
  struct row {
    const char* name;
    std::deque<bool> connected;
    std::vector<std::string> events;
  };
  const std::vector<row> rows = {
      {"connected at once", {true}, {"status P"}},
      {"connected after the first apply", {false, true}, {"status P", "apply P Casa pw", "status P"}},
      {"never connected",
       {false, false, false},
       {"status P", "apply P Casa pw", "status P", "apply P Casa pw", "status P"}},
  };
  for (const auto& r : rows) {
    run_async([&]() -> awaitable<void> {
      rig t(co_await asio::this_coro::executor);
      // The answers are set before any exchange runs, so the first status check sees the first
      // entry.
      t.log->connected = r.connected;
      auto slot = co_await t.slot("P", true);
      co_await ensure_device_wifi(t.env(casa), "P", slot);
      EXPECT_EQ(t.log->seen(), r.events) << r.name;
      EXPECT_FALSE(t.log->permit_was_free) << r.name;
    }());
  }
  run_async([]() -> awaitable<void> {
    rig t(co_await asio::this_coro::executor);
    auto slot = co_await t.slot("P", true);
    // A missing network stops the task before even the initial status check.
    co_await ensure_device_wifi(t.env(std::nullopt), "P", slot);
    EXPECT_TRUE(t.log->seen().empty()) << "no host network: not even a check";
  }());
}

TEST(ensure_device_wifi, lets_other_exchanges_in_during_its_waits) {
  run_async([]() -> awaitable<void> {
    rig t(co_await asio::this_coro::executor);
    auto slot = co_await t.slot("P", true);
    // The first delay is raised to 300ms, so the task sits in a wait long enough for the 200ms
    // acquire below to show whether the permit is free.
    auto env = t.env(casa, true, {300ms, 5ms, 20ms});
    auto ex = co_await asio::this_coro::executor;
    auto ensure = core::spawn(ex, ensure_device_wifi(env, "P", slot), "ensure");
    // Two events (status, apply) mean the task has reached its wait.
    CO_ASSERT_TRUE(co_await eventually([&] { return t.log->seen().size() == 2; }));
    auto permit = co_await within(200ms, slot->exchange_permit.acquire());
    EXPECT_TRUE(permit) << "the permit is free while the task waits 5 s";
    // Releasing the permit lets the task go on. With no scripted answers, every check fails and
    // the full five-event sequence follows.
    if (permit) permit->release();
    EXPECT_TRUE(co_await eventually([&] { return t.log->seen().size() == 5; }));
    EXPECT_TRUE(co_await eventually([&] { return ensure.finished(); }));
  }());
}

TEST(watch_device_wifi, checks_each_period_and_skips_a_busy_phone) {
  run_async([]() -> awaitable<void> {
    rig t(co_await asio::this_coro::executor);
    auto slot = co_await t.slot("P", true);
    auto ex = co_await asio::this_coro::executor;
    auto env = t.env(casa);
    // The permit is taken before the watch starts, so every tick finds the phone busy.
    auto busy = slot->exchange_permit.try_acquire();
    auto watch = core::spawn(ex, watch_device_wifi(env, "P", slot, 0), "watch");
    co_await sleep_for(100ms);
    EXPECT_TRUE(t.log->seen().empty()) << "a held permit skips every check";
    // Releasing the permit lets checks through; needing at least two shows that they repeat each
    // period.
    busy.reset();
    EXPECT_TRUE(co_await eventually([&] { return t.log->seen().size() >= 2; }));
    for (const auto& e : t.log->seen()) EXPECT_EQ(e, "status P") << "the watch never applies";
    EXPECT_FALSE(t.log->permit_was_free);
    // Aborting and waiting for the finish keeps the watch from outliving the rig.
    watch.abort();
    EXPECT_TRUE(co_await eventually([&] { return watch.finished(); }));
  }());
}

// A watch that waited for a busy phone's permit would stay in line behind a test that may run
// for minutes, and miss that its link was replaced meanwhile.
TEST(watch_device_wifi, a_busy_phone_keeps_the_watch_ticking) {
  run_async([]() -> awaitable<void> {
    rig t(co_await asio::this_coro::executor);
    auto slot = co_await t.slot("P", true);
    auto ex = co_await asio::this_coro::executor;
    // This permit stays held until after the watch has ended, so the watch can only finish by
    // noticing the generation change.
    auto busy = slot->exchange_permit.try_acquire();
    auto watch = core::spawn(ex, watch_device_wifi(t.env(casa), "P", slot, 0), "watch");
    co_await sleep_for(60ms);
    *co_await slot->generation.lock() = 1;
    EXPECT_TRUE(co_await eventually([&] { return watch.finished(); }, 1s)) << "the watch waited for the permit";
    EXPECT_TRUE(t.log->seen().empty());
    // Released only after the check above, so the release cannot be what let the watch end.
    busy.reset();
    watch.abort();
    EXPECT_TRUE(co_await eventually([&] { return watch.finished(); }));
  }());
}

TEST(watch_device_wifi, ends_on_a_new_generation_a_lost_link_or_a_closed_connection) {
  // Four ways a watch ends: the generation changes, the companion link is dropped, the connection
  // is marked ended, or the receiver is destroyed.
  enum class end { generation, link, session_ended, writer_gone };
  for (end how : {end::generation, end::link, end::session_ended, end::writer_gone}) {
    run_async([how]() -> awaitable<void> {
      rig t(co_await asio::this_coro::executor);
      auto slot = co_await t.slot("P", true);
      auto ex = co_await asio::this_coro::executor;
      auto watch = core::spawn(ex, watch_device_wifi(t.env(casa), "P", slot, 0), "watch");
      // The first check proves the watch is running before its ending cause is applied.
      CO_ASSERT_TRUE(co_await eventually([&] { return !t.log->seen().empty(); }));
      switch (how) {
        case end::generation: *co_await slot->generation.lock() = 1; break;
        // Emptying the companion cell is what counts as losing the link (see slot()).
        case end::link: (co_await slot->companion.lock())->reset(); break;
        case end::session_ended: t.sender->mark_connection_ended(); break;
        case end::writer_gone: t.receiver.reset(); break;
      }
      EXPECT_TRUE(co_await eventually([&] { return watch.finished(); }, 1s)) << static_cast<int>(how);
      auto checks = t.log->seen().size();
      // After 60ms the count must be unchanged, so no check slipped in after the watch finished.
      co_await sleep_for(60ms);
      EXPECT_EQ(t.log->seen().size(), checks) << "no check after the end";
    }());
  }
}

}  // namespace
}  // namespace zavrik_agent::ws_server
