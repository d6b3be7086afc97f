// The companion install: the install task through a fake ideviceinstaller (frames, logs, the
// completion call, the package's removal, a full queue, an abort), then the whole install
// against the local backend, and "install_app"'s task with the phone's permit.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <fstream>

#include "core/json_text.hpp"
#include "core/task.hpp"
#include "ws_server/phone_tasks/companion_install.hpp"
#include "support/async.hpp"
#include "support/fake_services.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/local_backend.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::ws_server {
namespace {

using core::json;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::local_backend;
using test_support::run_async;
using test_support::temp_dir;
using namespace std::chrono_literals;

// A UDID of the form accepted by the install; the ioreg id used below is refused.
const char* const UDID = "00008110-001A2B3C4D5E601E";
const char* const BUNDLE = "it.kelvoru.zavrik";
// Where nothing listens: the completion call fails, which must change nothing.
const char* const NO_BACKEND = "http://127.0.0.1:1";

// A dashboard connection whose tasks run `tools` and reach the backend at `base`.
dashboard_connection dashboard(const asio::any_io_executor& ex, core::FrameSender sender, ios::tool_runner& tools,
                               std::string base, std::uint64_t max_ipa_bytes = companion_grant::MAX_IPA_BYTES) {
  // Services whose tools are the given fake runner, with only the IPA size limit changed.
  auto services = test_support::fake_services(tools);
  services->timing.max_ipa_bytes = max_ipa_bytes;
  return test_support::connection(std::move(sender), std::make_shared<DeviceRegistry>(ex), std::move(services),
                                  std::move(base), "tok");
}

// Empty version and model by default, as for a phone with no listed details.
install_request companion(std::string udid = UDID, std::string ios_version = "", std::string device_model = "") {
  return install_request{std::move(udid), BUNDLE, std::move(ios_version), std::move(device_model)};
}

// What the install task reports through: its own copy of the dashboard, for a phone of its own.
phone_reporter reporter(dashboard_connection conn) {
  // A fresh slot on COMPANION_PORT, so the reporter does not share state with other runs.
  auto slot = std::make_shared<DeviceSlot>(conn.executor(), COMPANION_PORT);
  return phone_reporter(std::move(conn), std::move(slot), UDID);
}

// install_companion as its callers run it: in a phone task, holding the phone.
awaitable<core::outcome<void>> install_holding(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                               install_request request) {
  using result_cell = std::shared_ptr<std::optional<core::outcome<void>>>;
  // Shared so the task body, which captures nothing, can hand its outcome back; it stays empty if
  // the phone is never held.
  auto result = std::make_shared<std::optional<core::outcome<void>>>();
  std::string udid = request.udid;
  co_await run_phone_task(
      phone_task_kind::dashboard_install, std::move(conn), std::move(slot), std::move(udid), "install",
      +[](phone_work work, install_request request, result_cell out) -> awaitable<void> {
        // hold() yields nothing when the phone cannot be held, and then install_companion is not
        // called.
        auto held = co_await work.hold();
        if (held) *out = co_await install_companion(*held, std::move(request));
      },
      std::move(request), result);
  // An empty cell means the task body never ran install_companion.
  if (!*result) co_return core::fail("the phone was never held");
  co_return std::move(**result);
}

// Lines with "(N%)" give progress frames; in the success test 5% and 45% give two frames and a
// final 1.0 follows on success.
const char* const PROGRESS_OUT =
    "Copying 'app.ipa' to device... DONE.\n"
    "Installing 'it.kelvoru.zavrik'\n"
    "\rInstall: CreatedStagingDirectory (5%)\n"
    "\rInstall: VerifyingApplication (45%)\n"
    "\rInstall: Complete\n";

// The install task's returned outcome and every frame it queued.
struct run_result {
  core::outcome<std::string> outcome;
  std::vector<std::string> frames;
};

class install_ipa_run : public ::testing::Test {
 protected:
  // Writes the package so its removal after the install can be checked.
  install_ipa_run() { std::ofstream(package_) << "pkg"; }

  run_result install(std::string base = NO_BACKEND) { return install_with(tools_, std::move(base)); }

  // The install task over `tools`, with every frame it queued.
  run_result install_with(fake_tool_runner& tools, std::string base = NO_BACKEND) {
    return run_async([&]() -> awaitable<run_result> {
      auto ex = co_await asio::this_coro::executor;
      auto channel = core::make_frame_channel(ex);
      // Grant id "g-1" matches the completion path the local backend expects.
      auto r = co_await install_ipa(reporter(dashboard(ex, std::move(channel.first), tools, base)), companion(), "g-1",
                                    package_);
      std::vector<std::string> frames;
      while (auto f = co_await channel.second.receive()) frames.push_back(*f);
      co_return run_result{std::move(r), std::move(frames)};
    }());
  }

  // The arguments the fake installer is scripted for; any other call would not match.
  std::vector<std::string> args() const { return {"-u", UDID, "-i", package_.string()}; }

  // dir_ is declared before package_ because package_ is initialized from it.
  temp_dir dir_{"zavrik-install"};
  std::filesystem::path package_ = dir_ / "app.ipa";
  fake_tool_runner tools_;
};

// Keys in sorted order and compact, as the frames are written.
std::string progress_frame(const char* value) {
  return std::string(R"({"progress":)") + value + R"(,"type":"install_progress","udid":")" + UDID + "\"}";
}

TEST_F(install_ipa_run, success_streams_progress_then_one_result_and_removes_the_package) {
  // Exit 0 with a stderr line, which is appended to the logs.
  tools_.on("ideviceinstaller", args(), {answer::out(PROGRESS_OUT, 0, "a warning\n")});
  auto r = install();
  // Logs are stdout then stderr, with the final newline trimmed.
  std::string logs =
      "Copying 'app.ipa' to device... DONE.\nInstalling 'it.kelvoru.zavrik'\n\rInstall: CreatedStagingDirectory "
      "(5%)\n\rInstall: VerifyingApplication (45%)\n\rInstall: Complete\na warning";
  ASSERT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_EQ(*r.outcome, logs);
  // Three progress frames (0.05, 0.45 and the closing 1.0) and the result.
  ASSERT_EQ(r.frames.size(), 4u);
  // The percent becomes a float and is written as a double, so 5% gives 0.05000000074505806.
  EXPECT_EQ(r.frames[0], progress_frame("0.05000000074505806"));
  EXPECT_EQ(r.frames[1], progress_frame("0.44999998807907104"));
  EXPECT_EQ(r.frames[2], progress_frame("1.0"));
  auto result = json::parse(r.frames[3]);
  EXPECT_EQ(result["type"], "install_result");
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["udid"], UDID);
  EXPECT_EQ(result["logs"], logs);
  EXPECT_TRUE(result["duration_ms"].is_number_unsigned());
  EXPECT_FALSE(result.contains("error"));
  // The frame text equals the parsed result written back, so it is already sorted and compact.
  EXPECT_EQ(r.frames[3], core::to_json_text(result));  // sorted, compact
  // The package is removed after a successful install.
  EXPECT_FALSE(std::filesystem::exists(package_));
  EXPECT_EQ(tools_.calls(), (std::vector<std::vector<std::string>>{{"ideviceinstaller", "-u", UDID, "-i",
                                                                    package_.string()}}));
}

TEST_F(install_ipa_run, failures_are_reported_in_the_result_and_returned) {
  struct c {
    const char* name;
    answer tool;
    std::string error;
  };
  // Each case fails: an exit code, a tool that cannot start, and a stdout line past the runner's
  // bound.
  const c cases[] = {
      {"exit 1 after two lines", answer::out("line one\n", 1, "line two\n"),
       "ideviceinstaller uscito con exit status: 1: line one\nline two"},
      {"a missing tool", answer::missing(), "impossibile avviare ideviceinstaller: No such file or directory"},
      // It started: a line past the runner's bound (64 MiB) is no failure to start.
      {"a line past the bound", answer::out("ok\n" + std::string((std::size_t{64} << 20) + 1, 'x')),
       "ideviceinstaller: una riga dello standard output supera il limite di 64 MiB"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_tool_runner tools;
    tools.on("ideviceinstaller", args(), {k.tool});
    // Written again each case because the previous case removed it.
    std::ofstream(package_) << "pkg";
    auto r = install_with(tools);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), k.error);
    // A failure sends only the result frame, with no closing 1.0.
    ASSERT_EQ(r.frames.size(), 1u);  // no progress 1.0
    auto result = json::parse(r.frames[0]);
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["error"], k.error);
    // The result's logs carry a fixed prefix with the bundle, then the error.
    EXPECT_EQ(result["logs"], std::string("Installazione automatica fallita per ") + BUNDLE + ": " + k.error);
    EXPECT_FALSE(std::filesystem::exists(package_));
  }
}

// The line with the byte 0xFF is dropped both from the logs and from progress, so 20% never
// appears.
TEST_F(install_ipa_run, lines_that_are_not_utf8_are_left_out) {
  tools_.on("ideviceinstaller", args(), {answer::out("ok (10%)\nbad \xFF (20%)\nend\n")});
  auto r = install();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(*r.outcome, "ok (10%)\nend");
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0], progress_frame("0.10000000149011612"));
  EXPECT_EQ(r.frames[1], progress_frame("1.0"));
}

// The backend answers 500 to each completion call; two installs, one succeeding and one failing,
// check what is sent.
TEST_F(install_ipa_run, the_completion_call_carries_the_outcome) {
  local_backend b(json::array({json{{"method", "POST"}, {"path", "/v1/companion-grants/g-1/complete"}, {"status", 500}}}));
  // The two answers serve the two installs in turn.
  tools_.on("ideviceinstaller", args(), {answer::out("done\n"), answer::err("boom\n", 2)});
  auto ok = install(b.base_url());
  ASSERT_TRUE(ok.outcome);  // a rejected completion changes nothing
  // The first install removed the package.
  std::ofstream(package_) << "pkg";
  auto failed = install(b.base_url());
  ASSERT_FALSE(failed.outcome);
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["body"], R"({"status":"success"})");
  // The error body keeps sorted keys: error before status.
  EXPECT_EQ(reqs[1]["body"], R"({"error":"ideviceinstaller uscito con exit status: 2: boom","status":"error"})");
  // The completion call carries the connection's token as a bearer token.
  EXPECT_EQ(reqs[1]["authorization"], "Bearer tok");
}

// A queue of one already holding "filler": progress frames are dropped, but the result still
// arrives once the test reads.
TEST_F(install_ipa_run, a_full_queue_drops_progress_but_never_the_result) {
  tools_.on("ideviceinstaller", args(), {answer::out(PROGRESS_OUT)});
  auto frames = run_async([&]() -> awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    // Capacity 1, filled at once by the next line.
    auto channel = core::make_frame_channel(ex, 1);
    (void)co_await channel.first.send("filler");
    auto task = core::spawn(ex,
                            [](std::filesystem::path path, dashboard_connection conn) -> awaitable<void> {
                              (void)co_await install_ipa(reporter(std::move(conn)), companion(), "g-1", std::move(path));
                            }(package_, dashboard(ex, std::move(channel.first), tools_, NO_BACKEND)),
                            "install");
    // The package goes after every progress frame has been offered to the full queue.
    while (std::filesystem::exists(package_)) {
      // Polls every 5 ms until the package is gone, i.e. after every progress frame was offered.
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(use_awaitable);
    }
    std::vector<std::string> out;
    while (auto f = co_await channel.second.receive()) out.push_back(*f);
    co_return out;
  }());
  // Only the filler and the result arrived; no progress frame got in.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "filler");
  EXPECT_EQ(json::parse(frames[1])["type"], "install_result");
}

TEST_F(install_ipa_run, an_aborted_install_removes_the_package) {
  run_async([&]() -> awaitable<void> {
    // The held run's gate belongs to this runtime: the fake must go before the runtime does.
    fake_tool_runner tools;
    // The installer never ends on its own, so the install is still running when aborted.
    tools.on("ideviceinstaller", args(), {answer::held()});
    auto ex = co_await asio::this_coro::executor;
    auto channel = core::make_frame_channel(ex);
    auto handle = core::spawn(
        ex,
        [](std::filesystem::path path, dashboard_connection conn) -> awaitable<void> {
          (void)co_await install_ipa(reporter(std::move(conn)), companion(), "g-1", std::move(path));
        }(package_, dashboard(ex, channel.first, tools, NO_BACKEND)),
        "install");
    // Waits until the installer has started before aborting.
    while (tools.calls().empty()) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(use_awaitable);
    }
    // Aborts the task while the installer is held.
    handle.abort();
    // Waits at most 400 × 5 ms = 2 s for the package to go and the task to finish.
    for (int i = 0; i < 400 && (std::filesystem::exists(package_) || !handle.finished()); ++i) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(use_awaitable);
    }
    EXPECT_FALSE(std::filesystem::exists(package_));
    EXPECT_TRUE(handle.finished());
  }());
}

// The whole install: HOME in a folder of the test's, the local backend, a fake installer.
class companion_install : public ::testing::Test {
 protected:
  // Points HOME at a temporary folder so the grant folder is created under it, saving the old
  // value to restore.
  companion_install() {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  // Restores HOME, or unsets it if there was none before.
  ~companion_install() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1); else ::unsetenv("HOME");
  }

  // The grant folder under HOME for this phone, where the downloaded package is placed.
  std::filesystem::path grant_dir() const {
    return home_ / "Library/Application Support/QXDiagnosticAgent/apps/grants" / UDID;
  }
  std::vector<std::string> install_args() const { return {"-u", UDID, "-i", (grant_dir() / "app.ipa").string()}; }

  // Three routes: grant request, IPA download and completion, the completion answering 204 unless
  // given.
  static json routes(json grant_reply, json ipa_reply, json complete_reply = json{{"status", 204}}) {
    grant_reply["method"] = "POST";
    grant_reply["path"] = "/v1/companion-grants";
    ipa_reply["method"] = "GET";
    ipa_reply["path"] = "/v1/companion-grants/g-1/ipa";
    complete_reply["method"] = "POST";
    complete_reply["path"] = "/v1/companion-grants/g-1/complete";
    return json::array({grant_reply, ipa_reply, complete_reply});
  }
  // size_bytes is sent only when asked for.
  static json grant(std::optional<std::uint64_t> size = std::nullopt) {
    json g{{"id", "g-1"}, {"master_uuid", "m"}, {"bundle_id", BUNDLE}};
    if (size) g["size_bytes"] = *size;
    return g;
  }

  struct outcome_and_frames {
    core::outcome<void> outcome;
    std::vector<json> frames;
    bool handle_stored = false;
  };

  // The whole install, holding the phone through run_phone_task, with the given base URL and size
  // limit.
  outcome_and_frames install(const std::string& base, std::string udid = UDID,
                             std::uint64_t limit = companion_grant::MAX_IPA_BYTES) {
    return run_async([&]() -> awaitable<outcome_and_frames> {
      auto ex = co_await asio::this_coro::executor;
      // A fresh slot per run, so handle_stored reflects only this install.
      auto slot = std::make_shared<DeviceSlot>(ex, 7654);
      auto channel = core::make_frame_channel(ex);
      auto r = co_await install_holding(dashboard(ex, std::move(channel.first), tools_, base, limit), slot,
                                        companion(udid, "17.4.1", "iPhone 13"));
      outcome_and_frames out{std::move(r), {}, false};
      while (auto f = co_await channel.second.receive()) out.frames.push_back(json::parse(*f));
      // Whether the install left a task stored in the slot's test_task.
      out.handle_stored = (co_await slot->test_task.lock())->has_value();
      co_return out;
    }());
  }

  static std::vector<std::string> types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["type"]);
    return out;
  }

  // home_ is declared before old_home_, and both exist before the constructor body changes HOME.
  temp_dir home_{"zavrik-home"};
  std::optional<std::string> old_home_;
  fake_tool_runner tools_;
};

// A grant of 3 bytes matching the 3-byte "pkg" body.
TEST_F(companion_install, grant_download_and_install) {
  local_backend b(routes({{"json", grant(3)}}, {{"body", "pkg"}}));
  tools_.on("ideviceinstaller", install_args(), {answer::out("install_ipa_run: Complete (100%)\n")});
  auto r = install(b.base_url());
  ASSERT_TRUE(r.outcome) << r.outcome.error();
  // started, the 100% progress, the closing 1.0 and the result.
  EXPECT_EQ(types(r.frames),
            (std::vector<std::string>{"install_started", "install_progress", "install_progress", "install_result"}));
  EXPECT_EQ(r.frames.back()["status"], "success");
  EXPECT_TRUE(r.handle_stored);
  // Grant, download and completion: three requests.
  EXPECT_EQ(b.requests().size(), 3u);
  EXPECT_TRUE(std::filesystem::is_directory(grant_dir()));
  // The grant folder is kept but emptied after the install.
  EXPECT_TRUE(std::filesystem::is_empty(grant_dir()));
}

// Three failures before the installer runs: no base URL, an ioreg id, and a package over the
// limit.
TEST_F(companion_install, failures_before_the_install_task_send_no_result) {
  {
    // An empty base URL fails before any request, after install_started.
    auto r = install("");
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(),
              "BACKEND_BASE_URL non configurato — impossibile autorizzare l'install per questo device");
    EXPECT_EQ(types(r.frames), std::vector<std::string>{"install_started"});
  }
  {
    local_backend b(routes({{"json", grant()}}, {{"body", "pkg"}}));
    // The id is refused after the grant was requested, before any download.
    auto r = install(b.base_url(), "ioreg:F2LXK0Q1N70D");
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), "UDID non valido (caratteri non ammessi): \"ioreg:F2LXK0Q1N70D\"");
    EXPECT_EQ(b.requests().size(), 1u);  // the grant was asked for first
    EXPECT_EQ(types(r.frames), std::vector<std::string>{"install_started"});
  }
  {
    // A 1001-byte body against a 1000-byte limit is refused and leaves nothing in the folder.
    local_backend b(routes({{"json", grant()}}, {{"body_size", 1001}}));
    auto r = install(b.base_url(), UDID, 1000);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), "IPA supera la dimensione massima consentita (1000 byte)");
    EXPECT_FALSE(r.handle_stored);
    EXPECT_TRUE(std::filesystem::is_empty(grant_dir()));
  }
  // No case reached the installer.
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(companion_install, a_failed_install_is_reported_twice) {
  local_backend b(routes({{"json", grant()}}, {{"body", "pkg"}}));
  tools_.on("ideviceinstaller", install_args(), {answer::err("ERROR: install_ipa_run failed.\n", 1)});
  auto r = install(b.base_url());
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), "ideviceinstaller uscito con exit status: 1: ERROR: install_ipa_run failed.");
  // The result frame's error is the same text as the returned outcome.
  EXPECT_EQ(r.frames.back()["error"], r.outcome.error());
}

// Aborting the task stored in the slot, as the hotplug loop does, makes the install return a
// failure.
TEST_F(companion_install, aborting_the_stored_task_ends_the_install) {
  local_backend b(routes({{"json", grant()}}, {{"body", "pkg"}}));
  auto r = run_async([&]() -> awaitable<core::outcome<void>> {
    fake_tool_runner tools;  // its held run belongs to this runtime
    tools.on("ideviceinstaller", install_args(), {answer::held()});
    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<DeviceSlot>(ex, 7654);
    auto channel = core::make_frame_channel(ex);
    auto result = std::make_shared<std::optional<core::outcome<void>>>();
    core::spawn(ex,
                [](dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                   std::shared_ptr<std::optional<core::outcome<void>>> result) -> awaitable<void> {
                  *result = co_await install_holding(std::move(conn), slot, companion());
                }(dashboard(ex, channel.first, tools, b.base_url()), slot, result),
                "caller");
    while (tools.calls().empty()) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(use_awaitable);
    }
    // What the hotplug loop does when the phone goes away.
    std::optional<slot_task> handle;
    // Polls until the install has stored its task in the slot.
    while (!handle) {
      handle = *co_await slot->test_task.lock();
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(use_awaitable);
    }
    handle->handle.abort();
    while (!*result) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(use_awaitable);
    }
    co_return std::move(**result);
  }());
  ASSERT_FALSE(r);
  // The outcome names the abnormal end and the cancellation.
  EXPECT_EQ(r.error(), "install task terminato in modo anomalo: task was cancelled");
}

// Two installs for one phone take turns through the permit; the first is held, the second waits,
// then fails.
TEST_F(companion_install, install_app_tasks_for_one_phone_take_turns) {
  local_backend b(routes({{"json", grant()}}, {{"body", "pkg"}}));
  auto frames = run_async([&]() -> awaitable<std::vector<json>> {
    fake_tool_runner tools;
    tools.on("ideviceinstaller", install_args(), {answer::held(), answer::err("boom\n", 2)});
    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<DeviceSlot>(ex, 7654);
    auto channel = core::make_frame_channel(ex);
    for (int i = 0; i < 2; ++i) {
      core::spawn(ex, install_app_task(dashboard(ex, channel.first, tools, b.base_url()), slot, companion()),
                  "install_app_task");
    }
    // Drops the test's own sender so the receive loop below ends once both tasks finish.
    channel.first = {};
    while (tools.calls().empty()) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(use_awaitable);
    }
    asio::steady_timer settle(ex, 50ms);
    co_await settle.async_wait(use_awaitable);
    // Only one installer call while the first install is held.
    EXPECT_EQ(tools.calls().size(), 1u);  // the second install waits for the permit
    // The first install ends and succeeds; the second then runs and gets the stderr answer with
    // exit 2.
    tools.release_held();
    std::vector<json> out;
    while (auto f = co_await channel.second.receive()) out.push_back(json::parse(*f));
    co_return out;
  }());
  std::vector<std::string> expected{"install_started", "install_progress", "install_result",
                                    "install_started", "install_result", "install_error"};
  EXPECT_EQ(types(frames), expected);
  EXPECT_EQ(frames.back(), (json{{"type", "install_error"}, {"udid", UDID},
                                 {"error", "ideviceinstaller uscito con exit status: 2: boom"}}));
}

}  // namespace
}  // namespace zavrik_agent::ws_server
