// Every phone task, run once to count its steps (tool calls and messages to the app), then again
// with each of these at step k, for every k: the phone going away; the dashboard's queue full;
// the dashboard leaving; the other dashboard leaving; the phone going away as the dashboard
// leaves. Two dashboards watch the phone through their real watchers. Each run must end with
// exactly the frames the task owes its dashboard, no link or iproxy left for a phone that has
// gone, the phone's permit free, no task of the phone running, and a phone plugged back that
// a new dashboard sets up afresh and tests.
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>

#include "core/task.hpp"
#include "support/async.hpp"
#include "support/fake_services.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/wait_helpers.hpp"
#include "watcher_frames.hpp"
#include "ws_server/phone_tasks/companion_setup.hpp"
#include "ws_server/phone_tasks/on_phone_tests.hpp"
#include "ws_server/phone_tasks/watcher.hpp"
#include "ws_server/phone_tasks/wifi_handover.hpp"
#include "ws_server/phone_tasks/workflows.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace std::chrono_literals;
using namespace core::test_wait;
using core::json;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::run_async;
using test_frames::text;
using tcp = asio::ip::tcp;
using strings = std::vector<std::string>;

const std::string P = "P";

enum class upset { none, phone_gone, queue_full, dashboard_left, other_left, gone_as_dashboard_left };

const char* upset_name(upset u) {
  switch (u) {
    case upset::none: return "none";
    case upset::phone_gone: return "phone gone";
    case upset::queue_full: return "queue full";
    case upset::dashboard_left: return "dashboard left";
    case upset::other_left: return "other dashboard left";
    case upset::gone_as_dashboard_left: return "phone gone as the dashboard left";
  }
  return "";
}

DeviceInfo phone() {
  DeviceInfo d(P);
  d.developer_mode_enabled = true;
  d.os_version = "17.4.1";
  d.model = "iPhone 13";
  return d;
}

struct world;

// One dashboard: its queue, what arrived on it, and its watcher.
struct dashboard {
  std::optional<core::FrameSender> sender;
  std::optional<core::frame_receiver> receiver;
  std::shared_ptr<agent_services> services;
  std::shared_ptr<std::vector<std::string>> frames = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<int>> listings = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> watcher_ended = std::make_shared<std::atomic<bool>>(false);
  // While set, its watcher's next listing waits.
  std::shared_ptr<std::atomic<bool>> listing_paused = std::make_shared<std::atomic<bool>>(false);
  bool left = false;
  bool reading = true;

  dashboard_connection conn(const std::shared_ptr<DeviceRegistry>& registry) const {
    return test_support::connection(*sender, registry, services);
  }
};

struct world {
  explicit world(const asio::any_io_executor& ex)
      : ex(ex), acceptor(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    // Each watcher lists on its own, so an upset can fall between one watcher's listing and the
    // other's (a shared listing would hand both the same answer).
    registry = std::make_shared<DeviceRegistry>(ex, acceptor->local_endpoint().port(), /*shared_listings=*/false);
    auto step_then_settle = [this](answer a) {
      return a.with_effect([this](const std::vector<std::string>&) { step(); }).then_pause([this] { return settle(); });
    };
    tools.on("ios", {"devmode", "get", "--udid", P}, {step_then_settle(answer::out(R"({"DeveloperModeEnabled":true})"))});
    tools.on("ideviceinstaller", {"-u", P, "list", "-b", "it.kelvoru.zavrik"},
             {step_then_settle(answer::out("it.kelvoru.zavrik, \"1\", \"Q\"\n"))});
    tools.on("ios", {"launch", "it.kelvoru.zavrik", "--udid", P}, {step_then_settle(answer::out(""))});
    tools.on("iproxy", {"*", "7654", "--udid", P}, {step_then_settle(answer::held())});
    tools.on("idevicedevmodectl", {"-u", P, "enable"}, {step_then_settle(answer::out(""))});
    for (auto args : {strings{"activate", "--udid", P}, strings{"prepare", "--skip-all", "--udid", P},
                      strings{"wifi", "--ssid", "Casa", "--password", "pw", "--udid", P},
                      strings{"erase", "--force", "--udid", P}}) {
      tools.on("ios", args, {step_then_settle(answer::out(""))});
    }
    core::spawn(ex, app(), "app");
  }

  // Services of one dashboard: the listing shows P while it is plugged; a new phone is set up
  // only where `sets_up` (else the scenario does it); a new link checks the phone's Wi-Fi once.
  std::shared_ptr<agent_services> services_for(dashboard& d, bool sets_up) {
    auto s = test_support::fake_services(tools);
    s->timing.hotplug_interval = 5ms;
    s->timing.connect = {.after_launch = 1ms, .after_iproxy = 1ms, .between_attempts = 1ms};
    s->timing.exchange = {.test_reply_grace = 2000ms, .apply_wifi_read = 500ms, .wifi_status_read = 500ms};
    s->timing.wifi = {1ms, 1ms, 10ms};
    s->timing.dev_mode = {.enable_limit = 1000ms, .poll_interval = 1ms, .after_confirm = 1ms};
    auto listings = d.listings;
    auto paused = d.listing_paused;
    s->seams.list_devices = [this, listings, paused](std::function<bool()>) -> awaitable<std::vector<DeviceInfo>> {
      while (*paused) co_await core::sleep_for(1ms);
      ++*listings;
      if (plugged) co_return std::vector<DeviceInfo>{phone()};
      co_return std::vector<DeviceInfo>{};
    };
    s->seams.start_pairing = [](const dashboard_connection&, const std::string&) {};
    if (!sets_up) s->seams.start_companion_setup = [](const dashboard_connection&, const DeviceInfo&) {};
    s->seams.start_link_wifi = [](const dashboard_connection& conn, link_opener, const std::string& udid,
                                  std::shared_ptr<DeviceSlot> slot, std::uint64_t) {
      core::spawn(conn.executor(), ensure_device_wifi(conn, udid, std::move(slot)), "ensure_device_wifi");
    };
    s->seams.host_network = []() -> awaitable<std::optional<HostNetwork>> { co_return HostNetwork{"Casa", "pw"}; };
    return s;
  }

  // A dashboard, its reader and its watcher.
  dashboard& open(bool sets_up, std::size_t capacity = 64) {
    auto& d = *dashboards.emplace_back(std::make_unique<dashboard>());
    auto [tx, rx] = core::make_frame_channel(ex, capacity);
    d.sender.emplace(std::move(tx));
    d.receiver.emplace(std::move(rx));
    d.services = services_for(d, sets_up);
    auto ended = d.watcher_ended;
    core::spawn(
        ex,
        [](dashboard_connection conn, std::shared_ptr<std::atomic<bool>> ended) -> awaitable<void> {
          co_await hotplug_loop(std::move(conn));
          *ended = true;
        }(d.conn(registry), ended),
        "hotplug_loop");
    core::spawn(ex, reader(&d), "reader");
    return d;
  }

  // Reads the dashboard's queue while it reads; one that left ends its channel.
  awaitable<void> reader(dashboard* d) {
    live_guard live{this};
    while (!d->left) {
      if (!d->reading) {
        co_await core::sleep_for(2ms);
        continue;
      }
      auto f = co_await d->receiver->receive();
      if (!f) co_return;
      d->frames->push_back(std::move(*f));
    }
  }

  // Lets the frames already sent arrive.
  awaitable<void> read_all() { co_await core::sleep_for(20ms); }

  // The tasks that use this world, so that it outlives them.
  struct live_guard {
    world* w;
    explicit live_guard(world* w) : w(w) { ++w->live; }
    ~live_guard() { --w->live; }
  };

  // Counts a step; at the chosen one, the upset happens.
  void step() {
    const int n = ++steps;
    if (on_step) on_step(n);
    if (n == upset_at) upset_now();
  }

  void upset_now() {
    switch (upset_kind) {
      case upset::phone_gone: plugged = false; break;
      case upset::queue_full:
        dashboards[0]->reading = false;
        while (dashboards[0]->sender->offer("filler")) ++fillers;
        break;
      case upset::dashboard_left: leave(*dashboards[0]); break;
      case upset::other_left: leave(*dashboards[1]); break;
      case upset::gone_as_dashboard_left:
        // The other dashboard's watcher sees the phone go first; this one's leaves before it
        // lists again.
        plugged = false;
        *dashboards[0]->listing_paused = true;
        leave_after_settling = dashboards[0].get();
        break;
      case upset::none: break;
    }
    settling = true;
    listings_at_upset.clear();
    for (auto& d : dashboards) listings_at_upset.push_back(d->listings->load());
  }

  static void leave(dashboard& d) {
    d.left = true;
    d.sender->mark_connection_ended();
    d.receiver->close_slow_consumer();  // its writer is gone: every send fails
  }

  // After an upset, the step answers once the watchers have had their say: each watcher still
  // running lists twice more (its second listing starts after the first one's clean-up).
  awaitable<void> settle() {
    if (!settling) co_return;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool done = true;
      for (std::size_t i = 0; i < dashboards.size() && i < listings_at_upset.size(); ++i) {
        if (dashboards[i].get() == leave_after_settling) continue;
        if (!*dashboards[i]->watcher_ended && dashboards[i]->listings->load() < listings_at_upset[i] + 2) done = false;
      }
      if (done) break;
      co_await core::sleep_for(2ms);
    }
    if (auto* d = std::exchange(leave_after_settling, nullptr)) {
      leave(*d);
      *d->listing_paused = false;
      while (!*d->watcher_ended && std::chrono::steady_clock::now() < deadline) co_await core::sleep_for(2ms);
    }
    settling = false;
  }

  // The phone's app behind iproxy: a result for each test, "connected" for each status query,
  // "applied" for each network. With the phone unplugged, iproxy takes a connection and drops it.
  awaitable<void> app() {
    live_guard live{this};
    while (true) {
      auto [aec, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
      if (aec) co_return;
      core::spawn(ex, serve(std::move(socket)), "app connection");
    }
  }
  awaitable<void> serve(tcp::socket socket) {
    live_guard live{this};
    asio::streambuf in;
    while (plugged) {
      auto [ec, n] = co_await asio::async_read_until(socket, in, '\n', asio::as_tuple(use_awaitable));
      if (ec) co_return;
      std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      auto msg = json::parse(line);
      step();
      co_await settle();
      if (!plugged) break;
      std::string type = msg["type"];
      json reply;
      if (type == "run_test") {
        reply = {{"type", "test_result"}, {"test_code", msg["test_code"]}, {"status", "pass"}};
      } else if (type == "wifi_status_query") {
        reply = {{"type", "wifi_status"}, {"raw", {{"connected", "true"}}}};
      } else {
        reply = {{"type", "wifi_apply_result"}, {"status", "applied"}};
      }
      std::string out = reply.dump() + "\n";
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(use_awaitable));
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  asio::any_io_executor ex;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<DeviceRegistry> registry;
  fake_tool_runner tools;
  std::vector<std::unique_ptr<dashboard>> dashboards;
  std::atomic<bool> plugged{true};
  std::atomic<int> steps{0};
  int upset_at = 0;
  upset upset_kind = upset::none;
  bool settling = false;
  std::vector<int> listings_at_upset;
  int fillers = 0;
  dashboard* leave_after_settling = nullptr;
  std::function<void(int)> on_step;
  std::atomic<int> live{0};
};

// A frame the task owes its dashboard, and the number of steps done before it is sent.
struct owed {
  std::string frame;
  int after_step;
};

struct scenario {
  const char* name;
  bool linked_first;  // the phone's link is opened (by its set-up) before the task starts
  bool phone_task;    // a phone task: once the phone has gone it reports nothing more
  // Runs the task for the dashboard to its end.
  awaitable<void> (*run)(world&, dashboard_connection);
  std::vector<owed> frames;
};

std::string test_result(const char* code) {
  return text(relayed_test_result_frame(P, code, "pass", {}));
}

const scenario scenarios[] = {
    {"companion auto set-up", false, true,
     [](world&, dashboard_connection conn) -> awaitable<void> {
       co_await companion_auto_setup_task(std::move(conn), companion_install_request(P, "17.4.1", "iPhone 13"));
     },
     // installed?, launch, iproxy; then the link's Wi-Fi check (status query)
     {{text(companion_connected_frame(P)), 3}, {text(wifi_status_frame(P, true)), 4}}},
    {"on-phone test on a linked phone", true, true,
     [](world&, dashboard_connection conn) -> awaitable<void> {
       auto slot = co_await get_or_create_device_slot(*conn.registry, P);
       co_await run_companion_test(std::move(conn), slot, {.udid = P, .test_code = "buttons"});
     },
     // developer mode, installed?, the test
     {{test_result("buttons"), 3}}},
    {"on-phone test opening the link", false, true,
     [](world&, dashboard_connection conn) -> awaitable<void> {
       auto slot = co_await get_or_create_device_slot(*conn.registry, P);
       co_await run_companion_test(std::move(conn), slot, {.udid = P, .test_code = "gps"});
     },
     // developer mode, installed?, launch, iproxy, the test, then the link's Wi-Fi check
     {{text(companion_connected_frame(P)), 4}, {test_result("gps"), 5}, {text(wifi_status_frame(P, true)), 6}}},
    {"Wi-Fi apply", true, true,
     [](world&, dashboard_connection conn) -> awaitable<void> {
       auto slot = co_await get_or_create_device_slot(*conn.registry, P);
       co_await apply_wifi_task(std::move(conn), P, HostNetwork{"Casa", "pw"}, slot);
     },
     {{text(wifi_status_frame(P, true)), 2}}},
    {"Wi-Fi watch", true, true,
     [](world& w, dashboard_connection conn) -> awaitable<void> {
       auto slot = co_await get_or_create_device_slot(*conn.registry, P);
       auto generation = *co_await slot->generation.lock();
       // Two checks, then a newer link replaces the one it watches: it ends at its next period.
       w.on_step = [&w, slot](int n) {
         if (n != 2) return;
         core::spawn(w.ex, [](std::shared_ptr<DeviceSlot> slot) -> awaitable<void> {
           ++*co_await slot->generation.lock();
         }(slot), "newer link");
       };
       co_await watch_device_wifi(std::move(conn), P, slot, generation);
     },
     {{text(wifi_status_frame(P, true)), 1}, {text(wifi_status_frame(P, true)), 2}}},
    {"developer-mode enable", false, false,
     [](world&, dashboard_connection conn) -> awaitable<void> { co_await enable_dev_mode_task(std::move(conn), P); },
     {{text(dev_mode_result_frame(P, true, DEV_MODE_ENABLED_TEXT)), 2}}},
    {"initialise", false, false,
     [](world&, dashboard_connection conn) -> awaitable<void> {
       co_await initialize_device_task(std::move(conn), P, ios::device_init::wifi_credentials{"Casa", "pw"});
     },
     {{text(device_init_progress_frame(P, "activating", "Configurazione del device in corso...")), 0},
      {text(device_init_progress_frame(P, "preparing",
                                       "Configurazione automatica in corso (lingua, Wi-Fi, Apple ID, ecc.)...")),
       1},
      {text(device_init_result_frame(
           P, true, "Device inizializzato — lingua, Wi-Fi, Apple ID e le altre schermate sono state saltate.")),
       3}}},
    {"erase", false, false,
     [](world&, dashboard_connection conn) -> awaitable<void> { co_await erase_device_task(std::move(conn), P); },
     {{text(device_erase_result_frame(P, true, "Device resettato — tornato alla schermata iniziale.")), 1}}},
};

bool offered(const std::string& frame) {
  auto type = json::parse(frame)["type"];
  return type == "test_progress" || type == "install_progress" || type == "device_init_progress";
}

// What one run ended with.
struct run_report {
  int steps = 0;
  strings frames;      // the dashboard's, fillers left out
  strings expected;
  std::vector<std::string> faults;
};

run_report run_one(const scenario& sc, upset kind, int at) {
  run_report report;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    world w(ex);
    auto fault = [&](std::string f) { report.faults.push_back(std::move(f)); };
    auto& a = w.open(false);
    auto& b = w.open(false);
    // Both watchers see the phone.
    if (!co_await eventually([&] { return a.listings->load() >= 2 && b.listings->load() >= 2; })) fault("no listing");
    auto slot = co_await get_or_create_device_slot(*w.registry, P);
    if (sc.linked_first) {
      co_await companion_auto_setup_task(a.conn(w.registry), companion_install_request(P, "17.4.1", "iPhone 13"));
      if (!co_await eventually([&] { return slot->exchange_permit.try_acquire().has_value(); })) fault("set-up held");
    }
    co_await sleep_for(20ms);
    co_await w.read_all();
    a.frames->clear();
    b.frames->clear();
    w.steps = 0;
    w.upset_kind = kind;
    w.upset_at = at;
    if (at == 0 && kind != upset::none) {
      w.upset_now();
      co_await w.settle();
    }

    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = core::spawn(
        ex,
        [](awaitable<void> run, std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
          co_await std::move(run);
          *done = true;
        }(sc.run(w, a.conn(w.registry)), done),
        sc.name);
    // A dashboard that stops reading must not keep the phone from the others: with its queue
    // full, the task ends or waits outside the phone's permit.
    (void)co_await eventually([&] { return done->load(); }, 1500ms);
    if (!co_await eventually([&] { return slot->exchange_permit.try_acquire().has_value(); }, 1500ms)) {
      fault("the phone's permit stayed taken");
    }
    a.reading = true;
    if (!co_await eventually([&] { return done->load(); }, 3s)) {
      fault("the task did not end");
      task.abort();
    }
    w.on_step = nullptr;
    report.steps = w.steps;
    // Let the watchers list again, then look at the phone's slot.
    auto listed = a.listings->load() + 3;
    (void)co_await eventually([&] { return b.listings->load() >= listed || *b.watcher_ended; });
    (void)co_await eventually([&] { return *a.watcher_ended || a.listings->load() >= listed; });
    co_await sleep_for(20ms);
    co_await w.read_all();

    // The watchers go on listing and tidying meanwhile: the slot is looked at until it has
    // settled, for a bounded time.
    std::vector<std::string> left_over;
    for (auto deadline = std::chrono::steady_clock::now() + 1s;;) {
      left_over.clear();
      if (!w.plugged) {
        if ((*co_await slot->companion.lock()).has_value()) left_over.push_back("a link was left for a phone that went");
        if (*co_await slot->iproxy.lock()) left_over.push_back("an iproxy was left for a phone that went");
      }
      int live = 0;
      // A dropped handle ends its child, as the real one is made with kill-on-drop.
      for (const auto& child : w.tools.children()) live += !child->killed && !child->dropped;
      if (live > (w.plugged ? 1 : 0)) left_over.push_back("iproxy children left running: " + std::to_string(live));
      if (auto t = *co_await slot->test_task.lock(); t && !t->handle.finished()) left_over.push_back("a test task runs on");
      if (left_over.empty() || std::chrono::steady_clock::now() > deadline) break;
      co_await sleep_for(5ms);
    }
    for (auto& f : left_over) fault(std::move(f));
    // A watcher's listing takes a free permit for a moment, to tidy a phone it does not show.
    if (!co_await eventually([&] { return slot->exchange_permit.try_acquire().has_value(); }, 1s)) {
      fault("the phone's permit is taken");
    }
    for (const auto& h : *co_await slot->setups.lock()) {
      if (!h.finished()) fault("a set-up or Wi-Fi task runs on");
    }

    // The frames the task owes the dashboard.
    const bool gone = kind == upset::phone_gone || kind == upset::gone_as_dashboard_left;
    // Gone at step k: what was sent before it, then the watcher's word, then (for a task that
    // is not the phone's) the rest.
    bool told = false;
    for (const auto& o : sc.frames) {
      if (gone && !told && o.after_step >= at) {
        report.expected.push_back(text(device_disconnected_frame(P)));
        told = true;
      }
      if (gone && o.after_step >= at && sc.phone_task) continue;
      if (kind == upset::queue_full && offered(o.frame)) continue;
      report.expected.push_back(o.frame);
    }
    if (gone && !told) report.expected.push_back(text(device_disconnected_frame(P)));
    for (const auto& f : *a.frames) {
      if (f == "filler") continue;
      if (kind == upset::queue_full && offered(f)) continue;
      report.frames.push_back(f);
    }
    // A dashboard that left sees nothing; a phone that no listing showed when the task began
    // may get its result or not, as the next listing finds it.
    const bool compared = kind != upset::dashboard_left && kind != upset::gone_as_dashboard_left && !(gone && at == 0);
    if (!compared) report.frames = report.expected;

    // Plugged back: a new dashboard sets the phone up afresh, and a test on it passes.
    w.plugged = true;
    w.upset_kind = upset::none;
    auto& c = w.open(true);
    auto c_conn = c.conn(w.registry);
    if (!co_await eventually([&] { return c.listings->load() >= 2; })) fault("no listing for the new dashboard");
    (void)co_await eventually([&] { return slot->exchange_permit.try_acquire().has_value(); }, 2s);
    co_await sleep_for(20ms);
    co_await run_companion_test(c_conn, slot, {.udid = P, .test_code = "nfc"});
    co_await sleep_for(20ms);
    co_await w.read_all();
    if (std::find(c.frames->begin(), c.frames->end(), test_result("nfc")) == c.frames->end()) {
      std::string got;
      for (const auto& f : *c.frames) got += f + " ";
      fault("the phone plugged back did not pass a test: " + got);
    }

    // The end: every dashboard goes, and everything of theirs with them.
    for (auto& d : w.dashboards) {
      if (!d->left) d->sender->mark_connection_ended();
    }
    (void)co_await eventually([&] {
      for (auto& d : w.dashboards) {
        if (!*d->watcher_ended) return false;
      }
      return true;
    });
    co_await tidy_vanished_slot(*w.registry, P);
    w.acceptor->close();
    co_await sleep_for(20ms);
    for (auto& d : w.dashboards) {
      if (!d->left) world::leave(*d);
    }
    if (!co_await eventually([&] { return w.live.load() == 0; }, 3s)) fault("the world's tasks did not end");
    for (auto& d : w.dashboards) d->sender.reset();
  }());
  return report;
}

class phone_sweep : public ::testing::TestWithParam<scenario> {};

TEST_P(phone_sweep, every_upset_at_every_step) {
  const scenario& sc = GetParam();
  auto baseline = run_one(sc, upset::none, 0);
  EXPECT_EQ(baseline.faults, strings{});
  EXPECT_EQ(baseline.frames, baseline.expected);
  ASSERT_GT(baseline.steps, 0);
  for (upset kind : {upset::phone_gone, upset::queue_full, upset::dashboard_left, upset::other_left,
                     upset::gone_as_dashboard_left}) {
    for (int k = 0; k <= baseline.steps; ++k) {
      SCOPED_TRACE(std::string(upset_name(kind)) + " at step " + std::to_string(k));
      auto r = run_one(sc, kind, k);
      EXPECT_EQ(r.faults, strings{});
      EXPECT_EQ(r.frames, r.expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(phone_tasks, phone_sweep, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) name += std::isalnum(ch) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace zavrik_agent::ws_server
