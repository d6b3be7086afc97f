// The tools set-up and the hotplug loop, with a scripted listing and short pauses.
#include "ws_server/phone_tasks/watcher.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/task.hpp"
#include "support/async.hpp"
#include "support/fake_services.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"
#include "support/session_rig.hpp"
#include "watcher_frames.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace core::test_wait;
using namespace test_frames;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::log_capture;
using test_support::run_async;
using strings = std::vector<std::string>;

// Warning and info lines are compared only for this log target, so log lines from other namespaces
// never enter the expected lists below.
constexpr std::string_view TARGET = "zavrik_agent::ws_server";
// The exact text the companion_setup_failed frame must carry for a paired phone with developer
// mode off; frames are compared as JSON text, so any change to the message must be made here as
// well.
const std::string DEV_MODE_OFF =
    "Modalità Sviluppatore non attiva su questo iPhone — Impostazioni → Privacy e sicurezza → Modalità "
    "sviluppatore → Attiva → riavvia il device, poi ricollega il cavo USB.";

// Defaults give a paired phone with developer mode on, a fixed OS version and a fixed model, so
// every set-up start is recorded as "setup U 17.4.1 iPhone 13"; a nullopt dev_mode stands for an
// unknown setting.
DeviceInfo phone(std::string udid, bool needs_pairing = false, std::optional<bool> dev_mode = true) {
  DeviceInfo d(std::move(udid));
  d.needs_pairing = needs_pairing;
  d.developer_mode_enabled = dev_mode;
  d.os_version = "17.4.1";
  d.model = "iPhone 13";
  return d;
}

// A listing that answers each cycle from a script and repeats its last entry; records what the
// loop started.
struct script {
  // Guards listings, cycles and started: the seams below run inside the loop's coroutines while
  // the test body reads them through cycles_seen and starts, or swaps listings through relist.
  std::mutex mutex;
  // One entry per cycle, and it must hold at least one entry because list_devices indexes size() -
  // 1; "{{}}" is one empty listing, not an empty list of listings.
  std::vector<std::vector<DeviceInfo>> listings;
  // Counts the calls to list_devices, so it marks how many cycles have begun; the tests wait on it
  // as the loop's clock.
  std::size_t cycles = 0;
  strings started;  // "pair U" / "setup U 17.4.1 iPhone 13"

  // Services whose listing and starts are this script's, with `brew` for the host's commands.
  std::shared_ptr<agent_services> env(fake_tool_runner& tools, fake_tool_runner& brew, bool bundled = false) {
    // brew answers come from the second runner, so its calls_of("brew") records only host
    // commands, apart from the version probes made through the first runner.
    tools.answer_host_commands_with(brew);
    auto services = test_support::fake_services(tools, bundled);
    // A 20ms pause lets a test run many cycles quickly; one test raises it to 300ms to watch a
    // single pause.
    services->timing.hotplug_interval = 20ms;
    // The loop calls these hooks instead of listing real devices or starting real pairings and
    // set-ups, so the script both feeds and records it.
    auto& e = services->seams;
    // The stop function is ignored here; a wrapper in a_cycle_stops_once_its_connection_has_ended
    // uses it to check the connection between phones.
    e.list_devices = [this](std::function<bool()>) -> awaitable<std::vector<DeviceInfo>> {
      std::lock_guard lock(mutex);
      // Clamps to the last entry: with two listings, calls 0, 1, 2 and 3 read entries 0, 1, 1 and
      // 1.
      auto i = std::min(cycles, listings.size() - 1);
      // Counted before the listing is handed back, so cycles_seen() >= n means the nth listing has
      // been read, though that cycle may still be running; tests wait for one more cycle when they
      // need it finished.
      ++cycles;
      co_return listings[i];
    };
    // Records "pair U" instead of pairing, so the test can check which phones were sent to pairing
    // and how often.
    e.start_pairing = [this](const dashboard_connection&, const std::string& udid) {
      std::lock_guard lock(mutex);
      started.push_back("pair " + udid);
    };
    // Records the UDID, OS version and model the set-up was given, which phone() fixes.
    e.start_companion_setup = [this](const dashboard_connection&, const DeviceInfo& d) {
      std::lock_guard lock(mutex);
      started.push_back("setup " + d.udid + " " + d.os_version + " " + d.model);
    };
    return services;
  }
  // Read under the lock because the loop's listing seam writes cycles concurrently.
  std::size_t cycles_seen() {
    std::lock_guard lock(mutex);
    return cycles;
  }
  // Returns a copy under the lock, so callers can compare it after the loop has moved on.
  strings starts() {
    std::lock_guard lock(mutex);
    return started;
  }
};

// Both version probes succeed, so the tools set-up installs nothing and calls no brew command; the
// loop tests use it so that only the loop's own frames reach the channel.
fake_tool_runner tools_that_respond() {
  fake_tool_runner tools;
  tools.on("ideviceinfo", {"--version"}, {answer::out("ideviceinfo 1.3.0")});
  tools.on("ideviceinstaller", {"--version"}, {answer::out("ideviceinstaller 1.1.1")});
  return tools;
}

// Runs the hotplug loop as a task of its own; the flag turns true once the loop has returned.
std::shared_ptr<std::atomic<bool>> spawn_hotplug_loop(const asio::any_io_executor& ex, dashboard_connection conn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The coroutine lambda takes ended and conn as parameters rather than captures, because
  // parameters are copied into the coroutine frame while captures would belong to the lambda
  // temporary, which dies before the coroutine runs.
  core::spawn(
      ex,
      [](std::shared_ptr<std::atomic<bool>> ended, dashboard_connection conn) -> awaitable<void> {
        // The flag is set only after hotplug_loop returns, so tests can tell a loop that has ended
        // from one still in its pause.
        co_await hotplug_loop(std::move(conn));
        *ended = true;
      }(ended, std::move(conn)),
      "hotplug_loop");
  // Shared so the flag outlives both this function and the spawned task.
  return ended;
}

// The connection of a dashboard with `token`, its tasks using `services`.
dashboard_connection dashboard(core::FrameSender tx, std::shared_ptr<DeviceRegistry> registry,
                               std::shared_ptr<const agent_services> services, std::string backend,
                               std::string token) {
  return test_support::connection(std::move(tx), std::move(registry), std::move(services), std::move(backend),
                                  std::move(token));
}

// Built from the same frame function the task uses and turned to text, so expected frames compare
// with drain's strings.
std::string status(const char* step, const std::string& message) { return text(setup_status_frame(step, message)); }

// Each row scripts the two version probes and brew's answers, then expects the exact frames,
// warnings and brew calls; an empty answer list leaves that brew command unscripted. The rows
// show, for instance, that a missing ideviceinstaller alone produces a warning but no frame, and
// that with the tools folder bundled no brew command is run.
TEST(tools_setup_task, setup_status_frames_and_log_lines) {
  // The installing frame comes first in every row that has to install libimobiledevice, before
  // success or failure is known.
  const std::string installing = status("installing_libimobiledevice", "Installazione strumenti iOS in corso...");
  // ideviceinfo and ideviceinstaller script the version probes; the three brew lists script
  // "--version", "install libimobiledevice" and "install ideviceinstaller"; bundled is passed to
  // the fake services; brew_calls holds each call's arguments joined by spaces.
  struct row {
    const char* name;
    std::vector<answer> ideviceinfo, ideviceinstaller, brew_version, brew_libimobiledevice, brew_installer;
    bool bundled;
    strings frames;
    strings warnings;
    strings brew_calls;
  } rows[] = {
      {"both tools respond", {answer::out("")}, {answer::out("")}, {}, {}, {}, false, {}, {}, {}},
      {"brew installs libimobiledevice", {answer::err("", 255)}, {answer::out("")}, {answer::out("")}, {answer::out("")},
       {}, false, {installing, status("ready", "Strumenti iOS pronti")}, {}, {"--version", "install libimobiledevice"}},
      {"brew missing", {answer::missing()}, {answer::out("")}, {answer::missing()}, {}, {}, false,
       {installing, status("error", "Installa manualmente: brew install libimobiledevice (Homebrew non trovato — "
                                    "installa manualmente: brew install libimobiledevice)")},
       {"Installazione libimobiledevice fallita: Homebrew non trovato — installa manualmente: brew install "
        "libimobiledevice"},
       {"--version"}},
      {"brew install fails", {answer::err("", 1)}, {answer::out("")}, {answer::out("")},
       {answer::err("Error: no bottle\n", 1)}, {}, false,
       {installing, status("error", "Installa manualmente: brew install libimobiledevice (brew install "
                                    "libimobiledevice: Error: no bottle)")},
       {"Installazione libimobiledevice fallita: brew install libimobiledevice: Error: no bottle"},
       {"--version", "install libimobiledevice"}},
      {"tools folder present", {answer::err("", 1)}, {answer::err("", 1)}, {}, {}, {}, true,
       {installing, status("error", "Installa manualmente: brew install libimobiledevice (libimobiledevice mancante "
                                    "dal bundle dell'agent — reinstalla l'app Zavrik Agent.)")},
       {"Installazione libimobiledevice fallita: libimobiledevice mancante dal bundle dell'agent — reinstalla l'app "
        "Zavrik Agent.",
        "Installazione ideviceinstaller fallita (ideviceinstaller mancante dal bundle dell'agent — reinstalla l'app "
        "Zavrik Agent.) — la rilevazione di QXCompanion installata non sarà disponibile"},
       {}},
      {"ideviceinstaller missing and brew fails it", {answer::out("")}, {answer::missing()}, {}, {},
       {answer::err("Error: boom\n", 1)}, false, {},
       {"Installazione ideviceinstaller fallita (brew install ideviceinstaller: Error: boom) — la rilevazione di "
        "QXCompanion installata non sarà disponibile"},
       {"install ideviceinstaller"}},
  };
  // Each row gets fresh runners, script and log capture, so no call, frame or log line leaks into
  // the next row.
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools, brew;
    tools.on("ideviceinfo", {"--version"}, r.ideviceinfo);
    tools.on("ideviceinstaller", {"--version"}, r.ideviceinstaller);
    // Only brew commands a row scripts are registered, and the expected brew_calls show which of
    // them the task really ran.
    if (!r.brew_version.empty()) brew.on("brew", {"--version"}, r.brew_version);
    if (!r.brew_libimobiledevice.empty()) brew.on("brew", {"install", "libimobiledevice"}, r.brew_libimobiledevice);
    if (!r.brew_installer.empty()) brew.on("brew", {"install", "ideviceinstaller"}, r.brew_installer);
    script s;
    // One empty listing, repeated, so the loop that follows the checks announces nothing and the
    // drained frames are the set-up's alone.
    s.listings = {{}};
    log_capture logs;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = core::make_frame_channel(ex);
      auto registry = std::make_shared<DeviceRegistry>(ex);
      core::spawn(ex, tools_setup_task(dashboard(tx, registry, s.env(tools, brew, r.bundled), "https://backend", "token")),
                  "tools_setup_task");
      // drain stops after 100ms with no frame, so a frame queued later than that would fall
      // outside the comparison.
      EXPECT_EQ(co_await drain(rx), r.frames);
      // The listing is only asked once the checks are over, so a first cycle proves the task went
      // on into the loop whatever the checks found.
      EXPECT_TRUE(co_await eventually([&] { return s.cycles_seen() >= 1; })) << "the loop starts after the checks";
      // Ending the connection lets the loop stop after its pause, so the spawned task can finish.
      tx.mark_connection_ended();
    }());
    // Warnings are compared after run_async has returned, when every log line of the row has been
    // written.
    EXPECT_EQ(logs.messages(spdlog::level::warn, TARGET), r.warnings);
    strings brew_calls;
    // Each call's arguments are joined with single spaces: {"install", "libimobiledevice"} becomes
    // "install libimobiledevice".
    for (const auto& c : brew.calls_of("brew")) {
      std::string joined;
      for (const auto& a : c) joined += (joined.empty() ? "" : " ") + a;
      brew_calls.push_back(joined);
    }
    EXPECT_EQ(brew_calls, r.brew_calls);
  }
}

// ideviceinstaller's probe fails with exit 1 and brew's install of it succeeds, so the task must
// log the install at info level; brew's "--version" is left unscripted, as in the table's
// ideviceinstaller row.
TEST(tools_setup_task, an_installed_ideviceinstaller_is_logged) {
  fake_tool_runner tools, brew;
  tools.on("ideviceinfo", {"--version"}, {answer::out("")});
  tools.on("ideviceinstaller", {"--version"}, {answer::err("", 1)});
  brew.on("brew", {"install", "ideviceinstaller"}, {answer::out("")});
  script s;
  s.listings = {{}};
  log_capture logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = core::make_frame_channel(ex);
    core::spawn(ex, tools_setup_task(dashboard(tx, std::make_shared<DeviceRegistry>(ex), s.env(tools, brew), "", "t")), "setup");
    // Waiting for a first cycle ensures the checks, and their log line, are done before the
    // connection ends.
    EXPECT_TRUE(co_await eventually([&] { return s.cycles_seen() >= 1; }));
    tx.mark_connection_ended();
  }());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "ideviceinstaller installato"));
}

// Runs the loop over `listings` (one per cycle, the last repeated) until `cycles` have run, then
// ends the connection; the frames queued, and what the loop started.
struct loop_run {
  // frames are drained only after the loop has ended, so every frame it queued is included;
  // started and cycles are read from the script after run_async returns.
  strings frames;
  strings started;
  std::size_t cycles;
};

loop_run run_loop(std::vector<std::vector<DeviceInfo>> listings, std::size_t cycles, log_capture* logs = nullptr) {
  // brew is left unscripted: with both probes answering, nothing is installed.
  fake_tool_runner tools = tools_that_respond(), brew;
  script s;
  s.listings = std::move(listings);
  loop_run out;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = core::make_frame_channel(ex);
    auto registry = std::make_shared<DeviceRegistry>(ex);
    // The registry is fresh for each run, so no slot or watcher from another test affects what the
    // loop announces.
    auto ended = spawn_hotplug_loop(ex, dashboard(tx, registry, s.env(tools, brew), "https://backend", "token"));
    // Waits until the listing has been asked `cycles` times; later cycles may run before the
    // connection ends, repeating the last listing.
    EXPECT_TRUE(co_await eventually([&] { return s.cycles_seen() >= cycles; }));
    tx.mark_connection_ended();
    // The loop ends only after finishing its current pause, so this waits for the flag rather than
    // checking it at once.
    EXPECT_TRUE(co_await eventually([&] { return ended->load(); })) << "the loop ends after its pause";
    // Drained after the loop has ended, so frames from every cycle, including the last, are
    // present.
    out.frames = co_await drain(rx);
  }());
  out.started = s.starts();
  out.cycles = s.cycles_seen();
  return out;
}

// Both helpers turn the protocol's frames to text, as drain returns them.
std::string connected(const DeviceInfo& d) { return text(device_connected_frame(d)); }
std::string gone(const std::string& udid) { return text(device_disconnected_frame(udid)); }

TEST(hotplug_loop, phones_that_come_go_and_come_back) {
  // C has an unknown developer mode and still gets a set-up, as the expected starts show.
  auto a = phone("A"), b = phone("B", /*needs_pairing=*/true), c = phone("C", false, std::nullopt);
  log_capture logs;
  // Cycle 1 lists A, B, C: announced and started in listing order, B paired. Cycle 2 is unchanged:
  // nothing. Cycle 3 lists only B: A and C go. Cycle 4 lists nothing: B goes. Cycle 5 lists C, B,
  // A: all announced and started again in that order. Cycle 6 is unchanged: nothing.
  auto run = run_loop({{a, b, c}, {a, b, c}, {b}, {}, {c, b, a}, {c, b, a}}, 6, &logs);
  EXPECT_EQ(run.frames, (strings{connected(a), connected(b), connected(c),  // first cycle, listing order
                                 gone("A"), gone("C"),                      // known order
                                 gone("B"),                                 //
                                 connected(c), connected(b), connected(a)}));
  // A phone that comes back is treated as new: its pairing or set-up starts again, six starts in
  // all.
  EXPECT_EQ(run.started, (strings{"setup A 17.4.1 iPhone 13", "pair B", "setup C 17.4.1 iPhone 13",
                                  "setup C 17.4.1 iPhone 13", "pair B", "setup A 17.4.1 iPhone 13"}));
  // One info line per arrival and per departure, in the same order as the frames.
  EXPECT_EQ(logs.messages(spdlog::level::info, TARGET),
            (strings{"Hotplug: nuovo device iOS rilevato — A", "Hotplug: nuovo device iOS rilevato — B",
                     "Hotplug: nuovo device iOS rilevato — C", "Hotplug: device iOS disconnesso — A",
                     "Hotplug: device iOS disconnesso — C", "Hotplug: device iOS disconnesso — B",
                     "Hotplug: nuovo device iOS rilevato — C", "Hotplug: nuovo device iOS rilevato — B",
                     "Hotplug: nuovo device iOS rilevato — A"}));
}

TEST(hotplug_loop, what_each_new_phone_gets) {
  auto off = phone("OFF", false, false);
  auto unpaired_off = phone("UNPAIRED-OFF", true, false);
  auto twice = phone("TWICE", true);
  // Three cycles of the same listing: only the first adds frames and starts, since every phone
  // stays. OFF's failure frame directly follows its connected frame, and no set-up starts for it.
  auto run = run_loop({{off, unpaired_off, twice, twice}}, 3);
  // The frame has no needs_pairing key; the same UDID listed twice is announced twice and
  // paired once; developer mode off stops a paired phone, not pairing.
  EXPECT_EQ(run.frames, (strings{connected(off), text(companion_setup_failed_frame("OFF", DEV_MODE_OFF)),
                                 connected(unpaired_off), connected(twice), connected(twice)}));
  EXPECT_EQ(run.frames[0].find("needs_pairing"), std::string::npos);
  EXPECT_EQ(run.started, (strings{"pair UNPAIRED-OFF", "pair TWICE"}));
}

// B needs pairing in every listing, yet its pairing starts only in the first cycle, when it
// appears.
TEST(hotplug_loop, a_pairing_is_not_restarted_while_the_phone_stays) {
  auto b = phone("B", true);
  auto run = run_loop({{b}, {b}, {b}, {b}}, 4);
  EXPECT_EQ(run.frames, strings{connected(b)});
  EXPECT_EQ(run.started, strings{"pair B"});
}

// With a 300ms pause, the first cycle must announce both phones within 200ms of the start, proving
// it does not wait for a pause first; ending the connection then lets the loop run out its pause
// without listing again.
TEST(hotplug_loop, the_first_cycle_runs_at_once_and_the_loop_ends_with_its_connection) {
  fake_tool_runner tools = tools_that_respond(), brew;
  script s;
  s.listings = {{phone("A"), phone("B")}};
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx0] = core::make_frame_channel(ex);
    // Held in an optional so the receiver can be destroyed halfway through, which is how this test
    // ends the connection.
    std::optional<core::frame_receiver> rx{std::move(rx0)};
    auto env = s.env(tools, brew);
    env->timing.hotplug_interval = 300ms;
    auto done = spawn_hotplug_loop(ex, dashboard(tx, std::make_shared<DeviceRegistry>(ex), env, "", "t"));
    // take waits at most 200ms for each frame, less than the 300ms pause, so two frames prove they
    // came from the first cycle.
    auto first = co_await take(*rx, 2, 200ms);
    EXPECT_EQ(first.size(), 2u) << "two phones announced without waiting for a pause";
    EXPECT_EQ(s.cycles_seen(), 1u);
    // The writer goes while nothing changes: the loop ends after its current pause.
    rx.reset();
    // 50ms into a 300ms pause the loop must still be running.
    co_await sleep_for(50ms);
    EXPECT_FALSE(done->load()) << "the pause runs to its end first";
    // Once the pause runs out, the loop sees its connection has gone and returns, with the listing
    // still asked only once.
    EXPECT_TRUE(co_await eventually([&] { return done->load(); }, 1s));
    EXPECT_EQ(s.cycles_seen(), 1u);
  }());
}

// A's slot is filled before the loop starts with a test task, a link, an iproxy child and
// generation 3. The second listing is empty, so A and NOSLOT vanish; A's slot must be emptied but
// kept, and NOSLOT must get no slot.
TEST(hotplug_loop, a_vanished_phone_has_its_slot_tidied_and_kept) {
  fake_tool_runner tools = tools_that_respond(), brew;
  script s;
  s.listings = {{phone("A"), phone("NOSLOT")}, {}};
  // Scripted so that tools.start below returns a child.
  tools.on("iproxy", {"7654", "7654", "A"}, {answer::out("")});
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = core::make_frame_channel(ex);
    auto registry = std::make_shared<DeviceRegistry>(ex);
    // Created before the loop, so the loop finds an existing slot for A.
    auto slot = co_await get_or_create_device_slot(*registry, "A");
    // The task sleeps for an hour, so it finishes within the test only if the clean-up aborts it.
    auto held = core::spawn(
        ex,
        []() -> awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await t.async_wait(use_awaitable);
        }(),
        "on-phone test");
    *co_await slot->test_task.lock() = held;
    *co_await slot->companion.lock() = CompanionClient{};
    auto child = co_await tools.start("iproxy", {"7654", "7654", "A"});
    CO_ASSERT_TRUE(child.has_value());
    *co_await slot->iproxy.lock() = std::move(*child);
    *co_await slot->generation.lock() = 3;

    auto env = s.env(tools, brew);
    core::spawn(ex, hotplug_loop(dashboard(tx, registry, env, "", "t")), "loop");
    // Three cycles ensure the second cycle, the one that loses A, has finished its clean-up.
    EXPECT_TRUE(co_await eventually([&] { return s.cycles_seen() >= 3; }));
    tx.mark_connection_ended();
    EXPECT_TRUE(co_await eventually([&] { return held.finished(); })) << "the test task was aborted";
    EXPECT_FALSE((*co_await slot->test_task.lock()).has_value());
    EXPECT_FALSE((*co_await slot->companion.lock()).has_value());
    // The slot no longer holds the iproxy child.
    EXPECT_EQ((*co_await slot->iproxy.lock()).get(), nullptr);
    // Only the child started above exists; the clean-up both killed it and reaped it.
    auto children = tools.children();
    CO_ASSERT_TRUE(children.size() == 1u);
    EXPECT_TRUE(children[0]->killed);
    EXPECT_TRUE(children[0]->reaped);
    // The generation survives the clean-up with its value unchanged.
    EXPECT_EQ(*co_await slot->generation.lock(), 3u);
    auto again = co_await get_or_create_device_slot(*registry, "A");
    // get_or_create_device_slot returns the very same slot object, so the phone keeps its port
    // when it returns.
    EXPECT_EQ(again.get(), slot.get()) << "the slot stays with its port";
    auto slots = co_await registry->slots.lock();
    EXPECT_EQ(slots->count("NOSLOT"), 0u) << "the clean-up creates no slot";
  }());
}

// A task that runs until aborted, standing in for an on-phone test.
core::abort_handle endless_task(asio::any_io_executor ex) {
  return core::spawn(
      ex,
      []() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(use_awaitable);
      }(),
      "on-phone test");
}

// Two dashboards watch one phone. One's listing fails once: the other's test, link and iproxy
// are untouched; the phone is tidied once the last watcher has seen it go, and a watcher
// whose connection ended no longer counts.
TEST(hotplug_loop, a_phone_is_tidied_only_when_no_watcher_sees_it) {
  // B's watcher always sees U; A's sees it, loses it, then sees it again. While B still counts U,
  // A's loss must leave B's test, the link and iproxy alone; once A's dashboard is gone and B
  // loses U, B alone tidies it.
  fake_tool_runner tools = tools_that_respond(), brew;
  // Scripted so the iproxy start below gives the slot a child.
  tools.on("iproxy", {"7654", "7654", "U"}, {answer::out("")});
  script a, b;
  a.listings = {{phone("U")}, {}, {phone("U")}};
  b.listings = {{phone("U")}};
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx_a, rx_a] = core::make_frame_channel(ex);
    auto [tx_b, rx_b] = core::make_frame_channel(ex);
    auto registry = std::make_shared<DeviceRegistry>(ex);
    auto slot = co_await get_or_create_device_slot(*registry, "U");
    // Tagged with B's connection, so it counts as B's dashboard's test.
    auto b_test = endless_task(ex);
    *co_await slot->test_task.lock() = slot_task(b_test, tx_b.connection());
    *co_await slot->companion.lock() = CompanionClient{};
    auto child = co_await tools.start("iproxy", {"7654", "7654", "U"});
    CO_ASSERT_TRUE(child.has_value());
    *co_await slot->iproxy.lock() = std::move(*child);

    // B's loop starts first and lists once, so B counts U before A's loop can lose it.
    core::spawn(ex, hotplug_loop(dashboard(tx_b, registry, b.env(tools, brew), "", "t")), "loop b");
    CO_ASSERT_TRUE(co_await eventually([&] { return b.cycles_seen() >= 1; }));
    core::spawn(ex, hotplug_loop(dashboard(tx_a, registry, a.env(tools, brew), "", "t")), "loop a");
    // Four cycles of A cover its listings U, none, U, then U repeated.
    CO_ASSERT_TRUE(co_await eventually([&] { return a.cycles_seen() >= 4; }));
    EXPECT_EQ(co_await drain(rx_a), (strings{connected(phone("U")), gone("U"), connected(phone("U"))}));
    EXPECT_EQ(co_await drain(rx_b), strings{connected(phone("U"))});
    EXPECT_FALSE(b_test.finished()) << "the other dashboard's test runs on";
    EXPECT_TRUE((*co_await slot->companion.lock()).has_value());
    EXPECT_FALSE(tools.children()[0]->killed);
    // Still 0 after A lost the phone: nothing was tidied while B still counted U.
    EXPECT_EQ(slot->presence(), 0u);

    // A's dashboard goes while it sees the phone; then B's listing loses it: B was the last.
    tx_a.mark_connection_ended();
    CO_ASSERT_TRUE(co_await eventually([&] { return registry->watchers_seeing("U") == 1; }));
    {
      // The listings are swapped under the script's mutex because B's loop reads them
      // concurrently; cycles are not reset, but with a single entry the index clamps to it anyway.
      std::lock_guard lock(b.mutex);
      b.listings = {{}};
    }
    // B is now the last watcher to lose U, so its own test is aborted by the tidy.
    CO_ASSERT_TRUE(co_await eventually([&] { return b_test.finished(); }));
    EXPECT_EQ(co_await drain(rx_b), strings{gone("U")});
    EXPECT_FALSE((*co_await slot->companion.lock()).has_value());
    EXPECT_TRUE(tools.children()[0]->killed);
    // Goes from 0 to 1 with the single tidy.
    EXPECT_EQ(slot->presence(), 1u);
    tx_b.mark_connection_ended();
  }());
}

// While another dashboard still sees the phone, a watcher that loses it stops only the test its
// own dashboard started: for that dashboard the phone is gone.
TEST(let_go_of_phone, stops_only_its_own_dashboards_test_while_another_watcher_sees_the_phone) {
  // Who started the slot's test: this watcher's dashboard (A), the other's (B), or nobody, as for
  // an install.
  enum class owner { this_watcher, other_watcher, none };
  struct row {
    const char* name;
    owner started_by;
    bool aborted;
  } rows[] = {
      {"its own dashboard's test", owner::this_watcher, true},
      {"the other dashboard's test", owner::other_watcher, false},
      {"an install, which belongs to no dashboard", owner::none, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx_a, rx_a] = core::make_frame_channel(ex);
      auto [tx_b, rx_b] = core::make_frame_channel(ex);
      DeviceRegistry registry(ex);
      auto slot = co_await get_or_create_device_slot(registry, "U");
      // Two calls stand for two watchers that both see U, so the first let_go_of_phone leaves one
      // still counting.
      registry.phone_seen("U");
      registry.phone_seen("U");
      auto task = endless_task(ex);
      // A default key belongs to no connection, standing for a task no dashboard started.
      core::FrameSender::connection_key key;
      if (r.started_by == owner::this_watcher) key = tx_a.connection();
      if (r.started_by == owner::other_watcher) key = tx_b.connection();
      *co_await slot->test_task.lock() = slot_task(task, key);
      *co_await slot->companion.lock() = CompanionClient{};

      // A lets go while B still counts U: only a test tagged with A's connection is aborted.
      co_await let_go_of_phone(registry, "U", tx_a.connection());
      // eventually returns false after 200ms when the task does not finish, so this compares with
      // the row's expectation either way.
      EXPECT_EQ(co_await eventually([&] { return task.finished(); }, 200ms), r.aborted);
      EXPECT_TRUE((*co_await slot->companion.lock()).has_value()) << "the link stays for the other dashboard";
      EXPECT_EQ(slot->presence(), 0u);

      // B is the last watcher: the full tidy aborts the task whoever started it and closes the
      // link.
      co_await let_go_of_phone(registry, "U", tx_b.connection());
      EXPECT_TRUE(co_await eventually([&] { return task.finished(); }));
      EXPECT_FALSE((*co_await slot->companion.lock()).has_value());
      EXPECT_EQ(slot->presence(), 1u);
    }());
  }
}

// A dashboard that goes away mid-cycle leaves no work behind: the cycle stops before the next
// phone it would read or announce and before the next task it would start.
TEST(hotplug_loop, a_cycle_stops_once_its_connection_has_ended) {
  // The connection ends either while the listing reads its phones or when the first set-up is
  // started; each row fixes how many phones are then announced and which starts happen.
  enum class ends { during_the_listing, at_the_first_start };
  struct row {
    const char* name;
    ends when;
    std::size_t announced;
    strings started;
  } rows[] = {
      {"during the listing", ends::during_the_listing, 0, {}},
      {"once the first set-up starts", ends::at_the_first_start, 1, {"setup P1 17.4.1 iPhone 13"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools = tools_that_respond(), brew;
    script s;
    // Three phones, so there are phones left to read, announce or start after the connection ends.
    s.listings = {{phone("P1"), phone("P2"), phone("P3")}};
    strings read;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = core::make_frame_channel(ex);
      auto env = s.env(tools, brew);
      // The script's seam is kept and called inside the wrapper, so cycles are still counted and
      // the scripted listing is still used.
      auto listing = env->seams.list_devices;
      // The wrapper checks stop before each phone, as a real listing would; tx is copied so the
      // wrapper holds its own sender to end the connection.
      env->seams.list_devices = [&, listing, tx = tx](std::function<bool()> stop) -> awaitable<std::vector<DeviceInfo>> {
        auto devices = co_await listing(stop);
        std::vector<DeviceInfo> out;
        for (auto& d : devices) {
          // In the first row, the connection ended after P1 was read, so this stops before P2: one
          // phone read.
          if (stop()) break;
          read.push_back(d.udid);
          out.push_back(d);
          // Ends the connection after the first phone is read; the loop must then announce
          // nothing, not even P1.
          if (r.when == ends::during_the_listing) tx.mark_connection_ended();
        }
        co_return out;
      };
      auto start = env->seams.start_companion_setup;
      // Starts P1's set-up through the script, then ends the connection, so P2 and P3 must be
      // neither announced nor started.
      env->seams.start_companion_setup = [&, start, tx = tx](const dashboard_connection& conn, const DeviceInfo& d) {
        start(conn, d);
        tx.mark_connection_ended();
      };
      auto done = spawn_hotplug_loop(ex, dashboard(tx, std::make_shared<DeviceRegistry>(ex), env, "", "t"));
      EXPECT_TRUE(co_await eventually([&] { return done->load(); }));
      EXPECT_EQ((co_await drain(rx)).size(), r.announced);
    }());
    // One phone read when the connection ended during the listing; all three when it ended only at
    // the first set-up.
    EXPECT_EQ(read.size(), r.when == ends::during_the_listing ? 1u : 3u) << "the listing is asked before each phone";
    EXPECT_EQ(s.starts(), r.started);
    // The loop ends without a second listing in both rows.
    EXPECT_EQ(s.cycles_seen(), 1u);
  }
}

// A slot as a phone in use leaves it: a link, an iproxy child (the fake's) and, when asked, a
// running task standing in for a test.
struct used_slot {
  // The slot under test, the fake's record of its iproxy child, and the optional running task.
  std::shared_ptr<DeviceSlot> slot;
  std::shared_ptr<const test_support::fake_child_state> iproxy;
  core::abort_handle task;

  static awaitable<used_slot> make(DeviceRegistry& registry, fake_tool_runner& tools, const std::string& udid,
                                   bool with_task, core::FrameSender::connection_key owner = {}) {
    used_slot u;
    u.slot = co_await get_or_create_device_slot(registry, udid);
    // The iproxy command is scripted with the slot's own local port, so the start below matches
    // it.
    const std::string port = std::to_string(*u.slot->local_port);
    tools.on("iproxy", {port, port, udid}, {answer::out("")});
    if (with_task) {
      // Sleeps for an hour, so it finishes within a test only if it is aborted.
      u.task = endless_task(registry.executor);
      *co_await u.slot->test_task.lock() = slot_task(u.task, std::move(owner));
    }
    *co_await u.slot->companion.lock() = CompanionClient{};
    auto child = co_await tools.start("iproxy", {port, port, udid});
    // The child is stored only when the start succeeds.
    if (child) *co_await u.slot->iproxy.lock() = std::move(*child);
    // The last child the fake started is the one just started, and its state records being killed
    // and reaped.
    u.iproxy = tools.children().back();
    co_return u;
  }
  // True while the slot still holds a companion link.
  awaitable<bool> has_link() const { co_return (*co_await slot->companion.lock()).has_value(); }
  // The link closes before the iproxy is killed and reaped: once reaped, both are gone.
  bool iproxy_ended() const { return iproxy->killed && iproxy->reaped; }
};

// Replaces the listings of a watcher that is already running; its next cycle takes the first.
void relist(script& s, std::vector<std::vector<DeviceInfo>> listings) {
  // Taken under the script's lock because the loop's listing seam reads listings and cycles
  // concurrently.
  std::lock_guard lock(s.mutex);
  s.listings = std::move(listings);
  // Resetting cycles makes the next call read listings[0]; relist(b, {{}}) gives B one empty
  // listing, repeated.
  s.cycles = 0;
}

// Two dashboards see a phone; it is unplugged; B's watcher sees it go first, while A still
// counts it, and A's dashboard leaves before its watcher lists again. No watcher sees the phone
// now: B's next listing tidies it, once.
TEST(hotplug_loop, a_phone_that_went_just_before_the_other_dashboard_left_is_tidied_once) {
  // A's dashboard owns the test on U. B loses U first while A still counts it; A's dashboard then
  // leaves. No watcher sees U any more, and B's following listing must tidy it exactly once.
  fake_tool_runner tools = tools_that_respond(), brew;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = std::make_shared<DeviceRegistry>(ex);
    auto [tx_a, rx_a] = core::make_frame_channel(ex);
    auto [tx_b, rx_b] = core::make_frame_channel(ex);
    // A's dashboard started the test that runs on the phone.
    auto u = co_await used_slot::make(*registry, tools, "U", true, tx_a.connection());
    script a, b;
    a.listings = {{phone("U")}};
    b.listings = {{phone("U")}};
    auto a_ended = spawn_hotplug_loop(ex, dashboard(tx_a, registry, a.env(tools, brew), "", "t"));
    auto b_ended = spawn_hotplug_loop(ex, dashboard(tx_b, registry, b.env(tools, brew), "", "t"));
    // Both watchers have listed U once.
    CO_ASSERT_TRUE(co_await eventually([&] { return registry->watchers_seeing("U") == 2; }));

    relist(b, {{}});
    // Only A counts U now, so nothing is tidied yet.
    CO_ASSERT_TRUE(co_await eventually([&] { return registry->watchers_seeing("U") == 1; }));
    EXPECT_TRUE(co_await u.has_link()) << "A still sees the phone";
    EXPECT_FALSE(u.task.finished());
    // A leaves without its watcher listing again; an ending watcher tidies nothing itself.
    tx_a.mark_connection_ended();
    CO_ASSERT_TRUE(co_await eventually([&] { return a_ended->load(); }));
    // B already saw U go, yet its next listing finds a phone no watcher counts and tidies it.
    EXPECT_TRUE(co_await eventually([&] { return u.iproxy_ended(); })) << "B's next listing tidies the phone";
    EXPECT_TRUE(co_await eventually([&] { return u.task.finished(); })) << "the test on the gone phone is stopped";
    EXPECT_FALSE(co_await u.has_link());
    EXPECT_EQ(u.slot->presence(), 1u) << "a link opening in flight stores nothing";
    const auto cycles = b.cycles_seen();
    // Three more cycles of B must leave the count at 1: the phone is not tidied again.
    CO_ASSERT_TRUE(co_await eventually([&] { return b.cycles_seen() >= cycles + 3; }));
    EXPECT_EQ(u.slot->presence(), 1u) << "tidied once";
    EXPECT_EQ(co_await drain(rx_b), (strings{connected(phone("U")), gone("U")}));
    tx_b.mark_connection_ended();
    EXPECT_TRUE(co_await eventually([&] { return b_ended->load(); }));
  }());
}

// The only dashboard reloads right after the unplug: its old watcher ended while it counted the
// phone. The new watcher's first listing settles it: tidied when the phone is not there, kept
// (link, iproxy, test) when it is, and then tidied as usual once that watcher sees it go.
TEST(hotplug_loop, a_reloaded_dashboards_first_listing_settles_the_phone_its_old_watcher_counted) {
  // new_listings are the reloaded watcher's listings; tidied_at_first says whether its first
  // listing must already have tidied the phone.
  struct row {
    const char* name;
    std::vector<std::vector<DeviceInfo>> new_listings;
    bool tidied_at_first;
  } rows[] = {
      {"unplugged before the reload", {{}}, true},
      {"still plugged at the reload, unplugged later", {{phone("U")}, {phone("U")}, {}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools = tools_that_respond(), brew;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto registry = std::make_shared<DeviceRegistry>(ex);
      auto [tx_old, rx_old] = core::make_frame_channel(ex);
      // The test on U is tagged with the old dashboard's connection.
      auto u = co_await used_slot::make(*registry, tools, "U", true, tx_old.connection());
      script old_watcher, new_watcher;
      old_watcher.listings = {{phone("U")}};
      auto old_ended = spawn_hotplug_loop(ex, dashboard(tx_old, registry, old_watcher.env(tools, brew), "", "t"));
      CO_ASSERT_TRUE(co_await eventually([&] { return registry->watchers_seeing("U") == 1; }));
      tx_old.mark_connection_ended();
      CO_ASSERT_TRUE(co_await eventually([&] { return old_ended->load(); }));
      // The old watcher ended while it still counted U, and that alone closed nothing.
      EXPECT_TRUE(co_await u.has_link()) << "a watcher that ends tidies nothing itself";

      auto [tx_new, rx_new] = core::make_frame_channel(ex);
      new_watcher.listings = r.new_listings;
      auto new_ended = spawn_hotplug_loop(ex, dashboard(tx_new, registry, new_watcher.env(tools, brew), "", "t"));
      // Two cycles ensure the new watcher's first listing has finished.
      CO_ASSERT_TRUE(co_await eventually([&] { return new_watcher.cycles_seen() >= 2; }));
      EXPECT_EQ(u.iproxy_ended(), r.tidied_at_first);
      EXPECT_EQ(u.task.finished(), r.tidied_at_first);
      EXPECT_EQ(co_await u.has_link(), !r.tidied_at_first);
      // By cycle 4 the second row's phone has vanished in cycle 3, so both rows end tidied.
      CO_ASSERT_TRUE(co_await eventually([&] { return new_watcher.cycles_seen() >= 4; }));
      EXPECT_TRUE(u.iproxy_ended());
      EXPECT_TRUE(u.task.finished());
      EXPECT_FALSE(co_await u.has_link());
      // Tidied once in both rows, whether by the first listing or by the later loss.
      EXPECT_EQ(u.slot->presence(), 1u) << "tidied once";
      tx_new.mark_connection_ended();
      EXPECT_TRUE(co_await eventually([&] { return new_ended->load(); }));
    }());
  }
}

// A slot that holds a link or an iproxy for a phone no listing shows, and no watcher counts,
// is tidied by the listing: its link closed and its iproxy ended. Whatever holds the phone's
// permit (a test of a phone never listed) ends first; the next listing after it tidies.
TEST(hotplug_loop, a_listing_ends_the_link_and_iproxy_of_a_phone_it_does_not_show) {
  // The GHOST slot is idle, has its permit held, is counted by another watcher, or is shown by
  // this listing; only the idle slot is tidied at once.
  enum class state { idle, permit_held, counted_elsewhere, listed };
  struct row {
    const char* name;
    state slot;
    bool tidied;
  } rows[] = {
      {"a phone never listed, nothing running", state::idle, true},
      {"a phone never listed, its test holding the permit", state::permit_held, false},
      {"a phone another dashboard's watcher sees", state::counted_elsewhere, false},
      {"a phone this listing shows", state::listed, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools = tools_that_respond(), brew;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto registry = std::make_shared<DeviceRegistry>(ex);
      auto [tx, rx] = core::make_frame_channel(ex);
      // No task, so only the link and the iproxy child can be tidied.
      auto u = co_await used_slot::make(*registry, tools, "GHOST", false);
      // Holding the slot's exchange permit stands for a test still running on a phone never
      // listed.
      std::optional<core::async_semaphore::permit> held;
      if (r.slot == state::permit_held) held = co_await u.slot->exchange_permit.acquire();
      // One phone_seen call makes another watcher count GHOST, which alone keeps it from being
      // tidied.
      if (r.slot == state::counted_elsewhere) registry->phone_seen("GHOST");
      script s;
      s.listings = {r.slot == state::listed ? std::vector<DeviceInfo>{phone("GHOST")} : std::vector<DeviceInfo>{}};
      auto ended = spawn_hotplug_loop(ex, dashboard(tx, registry, s.env(tools, brew), "", "t"));
      // Three cycles, so the listing has had more than one chance to tidy the slot.
      CO_ASSERT_TRUE(co_await eventually([&] { return s.cycles_seen() >= 3; }));
      EXPECT_EQ(u.iproxy_ended(), r.tidied);
      EXPECT_EQ(co_await u.has_link(), !r.tidied);
      EXPECT_EQ(u.slot->presence(), 0u) << "no phone went: a test that opens a link later still reports";
      if (held) {
        held->release();
        const auto cycles = s.cycles_seen();
        // Two more cycles after the release, so at least one listing runs entirely after the
        // permit is free.
        CO_ASSERT_TRUE(co_await eventually([&] { return s.cycles_seen() >= cycles + 2; }));
        EXPECT_TRUE(u.iproxy_ended()) << "the next listing after the test tidies";
        EXPECT_FALSE(co_await u.has_link());
      }
      tx.mark_connection_ended();
      EXPECT_TRUE(co_await eventually([&] { return ended->load(); }));
    }());
  }
}

// A silent server: accepts every connection and never answers.
struct silent_server {
  // Port 0 lets the system choose a free port, which url() reads back from the bound acceptor.
  explicit silent_server(asio::any_io_executor ex) : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
  }
  // Each accepted socket is kept open and the accept is armed again, so every connection stays
  // open and unanswered.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      // On an accept error the chain stops re-arming.
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  asio::ip::tcp::acceptor acceptor;
  std::vector<asio::ip::tcp::socket> held;
};

// The unplug clean-up ends an install in flight for the phone, as it ends a test: here one
// that waits for a grant that never comes, holding the phone's permit.
TEST(tidy_vanished_slot, ends_a_dashboards_install_waiting_on_the_backend) {
  // A fed install_app waits on a backend that never answers while holding U's exchange permit;
  // tidy_vanished_slot must end it and free the permit without reporting anything more for U.
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The rig's registry is the one the install uses, so the slot fetched below is the install's
    // own.
    test_support::session_rig rig(ex);
    silent_server backend(ex);
    rig.state->backend_base_url = backend.url();
    CO_ASSERT_TRUE(co_await rig.authenticate());
    co_await rig.feed({{"type", "install_app"}, {"device_udid", "U"}, {"master_uuid", "m"}, {"bundle_id", "b"},
                       {"certificate", "c"}});
    auto slot = co_await get_or_create_device_slot(rig.registry(), "U");
    // The grant request is out.
    CO_ASSERT_TRUE(co_await eventually([&] { return !backend.held.empty(); }));
    // The permit is taken only when free, so a failure here means the install holds it.
    EXPECT_FALSE(slot->exchange_permit.try_acquire().has_value()) << "the install holds the phone";
    // Called directly, as a listing's clean-up would call it for a phone that went.
    co_await tidy_vanished_slot(rig.registry(), "U");
    // Retried until the ended install has released the permit.
    EXPECT_TRUE(co_await eventually([&] { return slot->exchange_permit.try_acquire().has_value(); }))
        << "the install ended and gave the permit back";
    auto frames = co_await rig.drain();
    // The only frame is install_started; no error frame follows for the ended install.
    CO_ASSERT_TRUE(frames.size() == 1u);
    EXPECT_EQ(frames[0]["type"], "install_started") << "nothing is reported for a phone that went";
  }());
}

}  // namespace
}  // namespace zavrik_agent::ws_server
