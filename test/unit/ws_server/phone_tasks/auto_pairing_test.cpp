// Automatic pairing and the companion set-up, with idevicepair and the app's operations faked.
#include "ws_server/phone_tasks/auto_pairing.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/task.hpp"
#include "support/async.hpp"
#include "support/fake_services.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"
#include "watcher_frames.hpp"
#include "ws_server/phone_tasks/companion_link.hpp"
#include "ws_server/protocol.hpp"
#include "ws_server/phone_tasks/watcher.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace core::test_wait;
using namespace test_frames;
using ios::lockdown::macos::DeviceInfo;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::log_capture;
using test_support::run_async;
using strings = std::vector<std::string>;
using tcp = asio::ip::tcp;

// Logger name used to filter the captured warnings, so the tests compare only this module's warn
// lines and ignore warnings from other parts of the run.
constexpr std::string_view TARGET = "zavrik_agent::ws_server";
// idevicepair's answer while the phone shows its trust dialog; the trust test below expects such
// attempts to send a pairing_required frame and no warning, and not to count toward the five
// failures.
const std::string TRUST = "ERROR: Please accept the trust dialog on the screen of device U, then attempt to pair again.\n";
// A success answer; in the trust test it is the eighth scripted answer and ends the attempts.
const std::string PAIRED = "SUCCESS: Paired with device U\n";

// The app's side of the set-up, recorded; each operation answers as the test sets it.
struct fake_app {
  // Guards log, since the seams note calls from inside the running coroutines while the test reads
  // them through calls(), sometimes from inside run_async.
  std::mutex mutex;
  strings log;
  // Answer of the companion_installed seam; true skips the install, false makes the set-up install
  // first, and nullopt (unknown) skips the install but still tries the link, as the outcomes table
  // expects.
  std::optional<bool> installed = true;
  // Default-constructed outcome is success; a test assigns core::fail(...) to make the install
  // step fail.
  core::outcome<void> install_result{};
  // The number connect returns comes back as the generation in the "wifi" note, so the default
  // gives "wifi U 1" and the permit test's 7 gives "wifi U 7".
  core::outcome<std::uint64_t> connect_result = std::uint64_t{1};

  // Appends one call record under the lock.
  void note(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so the caller's vector does not change as later calls
  // arrive.
  strings calls() {
    std::lock_guard lock(mutex);
    return log;
  }

  // Stands in for the set-up's steps in `services`.
  void stand_in(agent_services& services) {
    // Each replacement captures this, so the fake_app must outlive every use of these services.
    auto& o = services.seams;
    // Reads installed when the coroutine runs, so a test must set it before the set-up starts.
    o.companion_installed = [this](const std::string& udid) -> awaitable<std::optional<bool>> {
      note("is_installed " + udid);
      co_return installed;
    };
    // Records udid, bundle, bracketed iOS version and model (empty brackets when unknown), base
    // URL and token, so tests can check exactly what the set-up passed on from the connection and
    // the request.
    o.install_companion = [this](const dashboard_connection& conn, std::shared_ptr<DeviceSlot>,
                                 install_request r) -> awaitable<core::outcome<void>> {
      note("install " + r.udid + " " + r.bundle_id + " [" + r.ios_version + "] [" + r.device_model + "] " +
           conn.backend_base_url + " " + conn.token);
      // Returns whatever install_result holds at call time.
      co_return install_result;
    };
    // Only the udid is recorded; the returned value becomes the generation handed to the Wi-Fi
    // step.
    o.open_companion_link = [this](std::string udid, std::shared_ptr<DeviceSlot>,
                                 std::uint64_t) -> awaitable<core::outcome<std::uint64_t>> {
      note("connect " + udid);
      co_return connect_result;
    };
    // Unlike the other steps this one is a plain callback, not an awaitable; it records the udid
    // and the generation g it was given.
    o.start_link_wifi = [this](const dashboard_connection&, link_opener, std::string udid, std::shared_ptr<DeviceSlot>,
                               std::uint64_t g) { note("wifi " + udid + " " + std::to_string(g)); };
  }

  // Services whose device tools are `tools` and whose set-up steps are this app's.
  std::shared_ptr<agent_services> services(fake_tool_runner& tools) {
    // The fake steps are put in after fake_services has built the services, so they replace
    // whatever it set.
    auto s = test_support::fake_services(tools);
    stand_in(*s);
    return s;
  }
};

// What one pairing run left: frames sent to the dashboard, the app's recorded calls, and how many
// times idevicepair ran.
struct pair_run {
  strings frames;
  strings app;
  std::size_t attempts;
};

// One auto_pair_device over scripted idevicepair answers, with 1 ms between attempts.
pair_run pair(const std::string& udid, std::vector<answer> answers, std::vector<DeviceInfo> listing = {},
              fake_app* app_in = nullptr, std::size_t stop_after = 0,
              std::chrono::milliseconds retry_delay = 1ms) {
  // A fresh runner per run, so attempts counts only this run's idevicepair calls.
  fake_tool_runner tools;
  // Ids starting with "ioreg:" are expected to be paired with a bare "pair", without -u and the
  // udid; any other id gets "-u udid pair".
  std::vector<std::string> args = udid.starts_with("ioreg:") ? strings{"pair"} : strings{"-u", udid, "pair"};
  tools.on("idevicepair", args, std::move(answers));
  fake_app own;
  // A caller-supplied app lets a test preset installed or failures and read its calls; otherwise a
  // default app (installed, connect returns 1) is used.
  fake_app& app = app_in ? *app_in : own;
  pair_run out;
  // out and the locals are captured by reference, so this relies on run_async finishing the
  // coroutine before returning.
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = core::make_frame_channel(ex);
    auto services = app.services(tools);
    // Set before the spawn so every wait between attempts uses it.
    services->timing.pair_retry_delay = retry_delay;
    // The device list always returns the given listing and ignores its stop predicate; the set-up
    // takes the iOS version and model for the install request from a matching entry.
    services->seams.list_devices = [listing](std::function<bool()>) -> awaitable<std::vector<DeviceInfo>> {
      co_return listing;
    };
    // A shared atomic so the spawned coroutine, which holds its own copy, and the waiting test see
    // the same flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The coroutine lambda takes its inputs as parameters rather than captures: parameters are
    // copied into the coroutine frame, while captures would die with the temporary lambda once it
    // is called.
    core::spawn(
        ex,
        [](auto done, std::string udid, dashboard_connection conn) -> awaitable<void> {
          co_await auto_pair_device(std::move(conn), udid);
          *done = true;
        }(done, udid,
          test_support::connection(tx, std::make_shared<DeviceRegistry>(ex), services, "https://backend", "the-token")),
        "auto_pair_device");
    // With stop_after set, the connection is marked ended once that many idevicepair calls have
    // been made, to check that the loop then stops.
    if (stop_after) {
      EXPECT_TRUE(co_await eventually([&] { return tools.calls().size() >= stop_after; }));
      tx.mark_connection_ended();
    }
    // Waits for auto_pair_device to return, then collects what reached the channel within 20 ms.
    EXPECT_TRUE(co_await eventually([&] { return done->load(); }));
    out.frames = co_await drain(rx, 20ms);
  }());
  // Read after run_async, when no step can still add a call.
  out.app = app.calls();
  out.attempts = tools.calls().size();
  return out;
}

// Five failing answers of several kinds, each a counted failure; after the fifth the run stops
// with one pairing_failed frame.
TEST(auto_pair_device, five_counted_failures_then_pairing_failed) {
  log_capture logs;
  // Mixes stdout and stderr answers and exit codes 1, 255 and 0; none is a success or trust
  // answer, so each counts as a failure.
  auto run = pair("U", {answer::out("No device found.\n", 1), answer::out("ERROR: Something odd\n", 1),
                        answer::err("strano", 255), answer::out("x"), answer::out("Ultimo ERRORE\n")});
  EXPECT_EQ(run.attempts, 5u);
  EXPECT_EQ(run.frames, strings{text(device_pairing_failed_frame(
                            "U", "Impossibile accoppiare il device — ricollega il cavo USB", "ultimo errore\n"))});
  // The logged error is lowercased and its newline escaped as \n; the frame's detail above is
  // lowercased too but keeps the real newline.
  EXPECT_EQ(logs.messages(spdlog::level::warn, TARGET),
            (strings{"Pairing fallito per U (tentativo 1/5): no device found.\\n",
                     "Pairing fallito per U (tentativo 2/5): error: something odd\\n",
                     "Pairing fallito per U (tentativo 3/5): strano",
                     "Pairing fallito per U (tentativo 4/5): x",
                     "Pairing fallito per U (tentativo 5/5): ultimo errore\\n"}));
  // No set-up step runs when pairing never succeeds.
  EXPECT_TRUE(run.app.empty());
}

// Trust dialogs do not count: 3 failures plus 4 trust dialogs plus 1 success make 8 attempts
// without reaching the limit of five.
TEST(auto_pair_device, trust_dialogs_do_not_count_and_a_success_sets_the_companion_up) {
  DeviceInfo listed("U");
  listed.os_version = "17.4.1";
  listed.model = "iPhone 13";
  DeviceInfo other("U2");
  other.os_version = "16.0";
  log_capture logs;
  // Two failures, four trust dialogs, a third failure, then the user confirms.
  auto run = pair("U",
                  {answer::out("boh"), answer::out("boh"), answer::err(TRUST), answer::err(TRUST), answer::err(TRUST),
                   answer::err(TRUST), answer::out("boh"), answer::out(PAIRED)},
                  {other, listed});
  // One pairing_required frame per trust answer, four in all, before the paired and
  // companion_connected frames.
  const std::string required = text(device_pairing_required_frame("U", "Sblocca l'iPhone e tocca 'Autorizza'"));
  EXPECT_EQ(run.frames, (strings{required, required, required, required, text(device_paired_frame("U")),
                                 text(companion_connected_frame("U"))}));
  EXPECT_EQ(run.attempts, 8u);
  // installed is true by default, so there is no install call; connect returns 1, hence "wifi U
  // 1".
  EXPECT_EQ(run.app, (strings{"is_installed U", "connect U", "wifi U 1"}));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Device U accoppiato con successo"));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Pairing completato per U"));
  // Three warnings, one per counted failure; the trust answers log no warning.
  EXPECT_EQ(logs.messages(spdlog::level::warn, TARGET).size(), 3u);
}

// An ioreg id is paired with a bare "pair", and the listing's entry is not taken as this phone, so
// the install request carries empty version and model.
TEST(auto_pair_device, an_ioreg_phone_pairs_bare_and_has_no_listed_version) {
  fake_app app;
  app.installed = false;
  log_capture logs;
  auto run = pair("ioreg:00008130000A", {answer::out("SUCCESS: Device 00008130000A is already paired.\n")},
                  {DeviceInfo("00008130-000A")}, &app);
  // The frame names the phone by its ioreg id as given.
  EXPECT_EQ(run.frames[0], text(device_paired_frame("ioreg:00008130000A")));
  // Index 1 because index 0 is the is_installed call; installed is false, so the install runs.
  EXPECT_EQ(run.app[1], "install ioreg:00008130000A it.kelvoru.zavrik [] [] https://backend the-token");
  // An "already paired" answer counts as success but does not log the first-success line.
  EXPECT_FALSE(logs.contains(spdlog::level::info, "Device ioreg:00008130000A accoppiato con successo"))
      << "already paired: no first success line";
}

// The end is marked once two calls were made; with a 100 ms delay the loop is still waiting, so no
// third call follows.
TEST(auto_pair_device, ends_at_its_next_attempt_once_the_connection_ended) {
  auto run = pair("U", {answer::err(TRUST)}, {}, nullptr, /*stop_after=*/2, /*retry_delay=*/100ms);
  // The attempt under way when the end came still reports; the next one is not made.
  EXPECT_EQ(run.attempts, 2u);
  const std::string required = text(device_pairing_required_frame("U", "Sblocca l'iPhone e tocca 'Autorizza'"));
  // Both attempts still sent their pairing_required frame.
  EXPECT_EQ(run.frames, (strings{required, required}));
}

// companion_auto_setup over a fresh slot; the frames and the app's operations.
struct setup_run {
  strings frames;
  strings app;
};

// link_present stores an empty CompanionClient in the slot first; the set-up then finds a link
// open and does nothing.
setup_run set_up(fake_app& app, bool link_present = false) {
  setup_run out;
  fake_tool_runner tools;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = core::make_frame_channel(ex);
    auto registry = std::make_shared<DeviceRegistry>(ex);
    auto slot = co_await get_or_create_device_slot(*registry, "U");
    if (link_present) *co_await slot->companion.lock() = CompanionClient{};
    co_await companion_auto_setup(test_support::connection(tx, registry, app.services(tools), "https://backend", "tok"),
                                  slot, companion_install_request("U", "17.4.1", "iPhone 13"));
    // try_acquire succeeds only if the set-up released the exchange permit before returning.
    EXPECT_TRUE(slot->exchange_permit.try_acquire().has_value()) << "the permit is released at the end";
    out.frames = co_await drain(rx, 20ms);
  }());
  out.app = app.calls();
  return out;
}

TEST(companion_auto_setup, outcomes) {
  // One scenario: the app's answers and failures, and the frames, app calls and warnings expected.
  struct row {
    const char* name;
    std::optional<bool> installed;
    bool link_present;
    std::optional<std::string> install_error, connect_error;
    strings frames, app, warnings;
  } rows[] = {
      {"installed: link and Wi-Fi", true, false, {}, {}, {text(companion_connected_frame("U"))},
       {"is_installed U", "connect U", "wifi U 1"}, {}},
      {"a link is open already", true, true, {}, {}, {}, {}, {}},
      {"missing: installed first", false, false, {}, {}, {text(companion_connected_frame("U"))},
       {"is_installed U", "install U it.kelvoru.zavrik [17.4.1] [iPhone 13] https://backend tok", "connect U",
        "wifi U 1"},
       {}},
      {"unknown: no install, link tried", std::nullopt, false, {}, "iproxy non trovato",
       {text(companion_setup_failed_frame("U", "iproxy non trovato"))}, {"is_installed U", "connect U"},
       {"Auto-connect companion fallito per U: iproxy non trovato"}},
      {"install fails: no link attempt", false, false, "richiesta grant companion", {},
       {text(companion_setup_failed_frame("U", "richiesta grant companion"))},
       {"is_installed U", "install U it.kelvoru.zavrik [17.4.1] [iPhone 13] https://backend tok"},
       {"Auto-install companion fallita per U: richiesta grant companion"}},
      // The backend's reply body is outside text: one log line, no terminal sequence; the frame
      // keeps it as it is.
      {"install fails with a hostile reply body", false, false,
       "grant companion HTTP 500 Internal Server Error: no\n2024-01-01T00:00:00Z ERROR forged\x1b[2J", {},
       {text(companion_setup_failed_frame(
           "U", "grant companion HTTP 500 Internal Server Error: no\n2024-01-01T00:00:00Z ERROR forged\x1b[2J"))},
       {"is_installed U", "install U it.kelvoru.zavrik [17.4.1] [iPhone 13] https://backend tok"},
       {"Auto-install companion fallita per U: grant companion HTTP 500 Internal Server Error: "
        "no\\n2024-01-01T00:00:00Z ERROR forged\\u{1b}[2J"}},
  };
  // Each row gets a fresh app and log capture, so no calls or lines carry over between rows.
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_app app;
    app.installed = r.installed;
    // core::fail turns the step into a failure carrying this text, which the frame and the warning
    // then repeat.
    if (r.install_error) app.install_result = core::fail(*r.install_error);
    if (r.connect_error) app.connect_result = core::fail(*r.connect_error);
    log_capture logs;
    auto run = set_up(app, r.link_present);
    EXPECT_EQ(run.frames, r.frames);
    EXPECT_EQ(run.app, r.app);
    EXPECT_EQ(logs.messages(spdlog::level::warn, TARGET), r.warnings);
    // The success info line must appear exactly when the only frame is companion_connected, and
    // never on the failing or skipped rows.
    EXPECT_EQ(logs.contains(spdlog::level::info, "Companion auto-connessa per U"),
              r.frames.size() == 1 && r.frames[0] == text(companion_connected_frame("U")));
  }
}

// The test holds the permit so both set-ups wait; after release the first links and stores the
// link, and the second then finds it and does nothing.
TEST(companion_auto_setup, waits_for_the_permit_and_a_second_one_finds_the_link) {
  fake_app app;
  app.installed = true;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = core::make_frame_channel(ex);
    auto registry = std::make_shared<DeviceRegistry>(ex);
    auto slot = co_await get_or_create_device_slot(*registry, "U");
    fake_tool_runner tools;
    auto services = app.services(tools);
    // The link is stored by connect, as companion_connect does.
    services->seams.open_companion_link = [&app, slot](std::string udid, std::shared_ptr<DeviceSlot>,
                                                     std::uint64_t) -> awaitable<core::outcome<std::uint64_t>> {
      app.note("connect " + udid);
      *co_await slot->companion.lock() = CompanionClient{};
      co_return std::uint64_t{7};
    };
    // Held by the test, so both set-ups block before their first step.
    auto held = co_await slot->exchange_permit.acquire();
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
      core::spawn(
          ex,
          [](std::atomic<int>& done, std::shared_ptr<DeviceSlot> slot, dashboard_connection conn) -> awaitable<void> {
            co_await companion_auto_setup(std::move(conn), slot, companion_install_request("U", "", ""));
            ++done;
          }(done, slot, test_support::connection(tx, registry, services, "", "")),
          "setup");
    }
    co_await sleep_for(50ms);
    // After 50 ms neither set-up has run any step.
    EXPECT_TRUE(app.calls().empty()) << "nothing runs while another exchange holds the permit";
    held.release();
    EXPECT_TRUE(co_await eventually([&] { return done == 2; }));
    // One run of the steps only: the second set-up found the stored link; wifi receives the 7
    // connect returned.
    EXPECT_EQ(app.calls(), (strings{"is_installed U", "connect U", "wifi U 7"}));
    EXPECT_EQ(co_await drain(rx, 20ms), strings{text(companion_connected_frame("U"))});
  }());
}

// `ios launch` hangs during the set-up and the phone is unplugged: the clean-up ends the set-up
// and its launch, nothing is reported, and the phone plugged back is set up afresh.
TEST(companion_auto_setup, a_vanish_ends_a_set_up_stuck_in_its_launch) {
  // The real set-up over scripted tools: the list says the app is installed, the first launch
  // never ends, the second returns at once, and iproxy stays running.
  fake_tool_runner tools;
  tools.on("ideviceinstaller", {"-u", "U", "list", "-b", "it.kelvoru.zavrik"},
           {answer::out("it.kelvoru.zavrik, \"1\", \"Q\"\n")});
  tools.on("ios", {"launch", "it.kelvoru.zavrik", "--udid", "U"}, {answer::held(), answer::out("")});
  tools.on("iproxy", {"*", "7654", "--udid", "U"}, {answer::held()});
  strings wifi;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free loopback port; the registry is given that port so the
    // link connects to this acceptor, which completes through the listen backlog even though it
    // never accepts.
    tcp::acceptor app(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto registry = std::make_shared<DeviceRegistry>(ex, app.local_endpoint().port());
    auto [tx0, rx] = core::make_frame_channel(ex);
    core::FrameSender tx = tx0;
    // The real set-up steps over the fake tools, with its waits shortened.
    auto services = test_support::fake_services(tools);
    // Shortened waits after launch, after iproxy and between attempts, so the second set-up links
    // within the test's waits.
    services->timing.connect = {.after_launch = 1ms, .after_iproxy = 1ms, .between_attempts = 1ms};
    services->seams.start_link_wifi = [&](const dashboard_connection&, link_opener, std::string udid,
                                          std::shared_ptr<DeviceSlot>,
                                          std::uint64_t g) { wifi.push_back(udid + " " + std::to_string(g)); };
    // Counts finished set-ups, shared with each spawned task by copy.
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto set_up = [&] {
      core::spawn(
          ex,
          [](auto ended, dashboard_connection conn) -> awaitable<void> {
            co_await companion_auto_setup_task(std::move(conn), companion_install_request("U", "17.4.1", "iPhone 13"));
            ++*ended;
          }(ended, test_support::connection(tx, registry, services, "", "")),
          "companion_auto_setup_task");
    };
    set_up();
    // Waits until the first launch has started and is hanging.
    CO_ASSERT_TRUE(co_await eventually([&] { return tools.calls_of("ios").size() == 1; }));
    // The clean-up run when the phone goes away.
    co_await tidy_vanished_slot(*registry, "U");
    CO_ASSERT_TRUE(co_await eventually([&] { return *ended == 1; }));  // the stuck set-up ended
    // Only the hanging launch was abandoned, and it was killed with the ended set-up.
    auto abandoned = tools.abandoned();
    CO_ASSERT_TRUE(abandoned.size() == 1u);
    EXPECT_EQ(abandoned[0].argv[1], "launch");
    EXPECT_TRUE(abandoned[0].killed) << "its launch is ended with it";
    EXPECT_EQ(co_await drain(rx, 50ms), strings{}) << "nothing is reported for a phone that went";
    // Gets the slot for the phone plugged back; no link was stored by the ended set-up.
    auto slot = co_await get_or_create_device_slot(*registry, "U");
    EXPECT_FALSE((*co_await slot->companion.lock()).has_value());

    // Plugged back: the permit is free and the new set-up links.
    set_up();
    CO_ASSERT_TRUE(co_await eventually([&] { return *ended == 2; }));
    EXPECT_EQ(co_await drain(rx, 50ms), strings{text(companion_connected_frame("U"))});
    // Only the second set-up reached the Wi-Fi step, with generation 1.
    EXPECT_EQ(wifi, strings{"U 1"});
    EXPECT_TRUE((*co_await slot->companion.lock()).has_value());
  }());
}

// The set-up a watcher started does nothing for a dashboard that has gone, whether it had gone
// before the task ran or while it waited for the phone's permit.
TEST(companion_auto_setup, does_nothing_for_an_ended_connection) {
  // false ends the connection before the task is spawned, true ends it while the task waits for
  // the permit.
  for (bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting ? "ended while it waited for the permit" : "ended before it started");
    fake_app app;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = core::make_frame_channel(ex);
      auto registry = std::make_shared<DeviceRegistry>(ex);
      auto slot = co_await get_or_create_device_slot(*registry, "U");
      // The held permit keeps the set-up waiting until the test releases it.
      auto held = co_await slot->exchange_permit.acquire();
      if (!while_waiting) tx.mark_connection_ended();
      auto done = std::make_shared<std::atomic<bool>>(false);
      fake_tool_runner tools;
      core::spawn(
          ex,
          [](auto done, dashboard_connection conn) -> awaitable<void> {
            co_await companion_auto_setup_task(std::move(conn), companion_install_request("U", "", ""));
            *done = true;
          }(done, test_support::connection(tx, registry, app.services(tools), "", "")),
          "setup");
      co_await sleep_for(20ms);
      if (while_waiting) tx.mark_connection_ended();
      held.release();
      EXPECT_TRUE(co_await eventually([&] { return done->load(); }));
      EXPECT_EQ(co_await drain(rx, 20ms), strings{});
    }());
    // In both cases no step of the app ran at all.
    EXPECT_EQ(app.calls(), strings{});
  }
}

}  // namespace
}  // namespace zavrik_agent::ws_server
