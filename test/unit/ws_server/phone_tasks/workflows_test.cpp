// The initialise and erase tasks: their frames, in order, through a connection's channel.
#include "ws_server/phone_tasks/workflows.hpp"

#include <gtest/gtest.h>

#include "core/task.hpp"
#include "support/async.hpp"
#include "support/fake_services.hpp"
#include "support/fake_tool_runner.hpp"
#include "watcher_frames.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace test_frames;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::run_async;
using strings = std::vector<std::string>;

// Each expected frame is built with the protocol's frame function for udid "U" and turned into
// text, so it compares as the exact string a reader takes off the channel.
const std::string ACTIVATING = text(device_init_progress_frame("U", "activating", "Configurazione del device in corso..."));
const std::string PREPARING = text(device_init_progress_frame(
    "U", "preparing", "Configurazione automatica in corso (lingua, Wi-Fi, Apple ID, ecc.)..."));
const std::string INIT_OK = text(device_init_result_frame(
    "U", true, "Device inizializzato — lingua, Wi-Fi, Apple ID e le altre schermate sono state saltate."));

// Runs initialize_device_task for udid "U" on a fresh channel and returns the task's frames in the
// order they were read. With queued_before at zero the task is awaited to its end before the
// channel is drained. Otherwise the channel first holds that many "filler" frames, and the task
// runs on its own while this reader takes frames.
strings initialize(fake_tool_runner& tools, std::optional<ios::device_init::wifi_credentials> network,
                   std::size_t queued_before = 0) {
  strings frames;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = core::make_frame_channel(ex);
    // Each filler must be accepted. With core::frame_channel_capacity as the count, the queue is
    // exactly full before the task offers its first frame.
    for (std::size_t i = 0; i < queued_before; ++i) EXPECT_TRUE(tx.offer("filler"));
    auto conn = test_support::connection(tx, std::make_shared<DeviceRegistry>(ex), test_support::fake_services(tools));
    auto task = initialize_device_task(conn, "U", std::move(network));
    // Awaiting the task before reading works only when every one of its frames finds room without
    // a reader.
    if (queued_before == 0) {
      co_await std::move(task);
      frames = co_await drain(rx, 20ms);
      co_return;
    }
    // A full queue: the task's result waits for room while the reader drains.
    core::spawn(co_await asio::this_coro::executor, std::move(task), "initialize_device_task");
    // Reading queued_before + 1 frames takes all the fillers plus the first frame that found room
    // once the reader freed space. Dropping the fillers leaves only the task's frames.
    for (auto& f : co_await take(rx, queued_before + 1)) {
      if (f != "filler") frames.push_back(f);
    }
    // The 20ms drain collects anything the task sent after the first frame that got through.
    for (auto& f : co_await drain(rx, 20ms)) frames.push_back(f);
  }());
  return frames;
}

// Each row sets what `ios activate` and `ios prepare` answer. When activate cannot start
// ("missing"), no preparing frame follows and the result carries the start error. When prepare
// exits 1 with empty output, the result says "errore sconosciuto".
TEST(initialize_device_task, progress_then_result) {
  struct row {
    const char* name;
    answer activate, prepare;
    strings frames;
  } rows[] = {
      {"ok", answer::out(""), answer::out(""), {ACTIVATING, PREPARING, INIT_OK}},
      {"go-ios missing", answer::missing(), answer::out(""),
       {ACTIVATING, text(device_init_result_frame("U", false, "go-ios ('ios') non trovato: No such file or directory"))}},
      {"preparation fails", answer::out(""), answer::err("", 1),
       {ACTIVATING, PREPARING,
        text(device_init_result_frame("U", false, "Configurazione automatica fallita: errore sconosciuto"))}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    // Answers are matched on the program and the exact argument list, so the udid must appear
    // after --udid.
    tools.on("ios", {"activate", "--udid", "U"}, {r.activate});
    tools.on("ios", {"prepare", "--skip-all", "--udid", "U"}, {r.prepare});
    // With std::nullopt credentials, no wifi command is expected.
    EXPECT_EQ(initialize(tools, std::nullopt), r.frames);
  }
  // A failed Wi-Fi join still reports success.
  fake_tool_runner tools;
  tools.on("ios", {"activate", "--udid", "U"}, {answer::out("")});
  tools.on("ios", {"prepare", "--skip-all", "--udid", "U"}, {answer::out("")});
  // The join is answered with exit code 1, yet the expected frames end in INIT_OK.
  tools.on("ios", {"wifi", "--ssid", "Casa", "--password", "pw", "--udid", "U"}, {answer::err("", 1)});
  EXPECT_EQ(initialize(tools, ios::device_init::wifi_credentials{"Casa", "pw"}), (strings{ACTIVATING, PREPARING, INIT_OK}));
  // The three calls are activate, prepare and wifi, so the join was attempted even though the
  // result reports success.
  EXPECT_EQ(tools.calls().size(), 3u);
}

TEST(initialize_device_task, a_full_queue_drops_the_progress_but_never_the_result) {
  fake_tool_runner tools;
  tools.on("ios", {"activate", "--udid", "U"}, {answer::out("")});
  tools.on("ios", {"prepare", "--skip-all", "--udid", "U"}, {answer::out("")});
  // The queue is full from the start, so both progress frames are missing from the output. Only
  // INIT_OK arrives, after the reader made room.
  EXPECT_EQ(initialize(tools, std::nullopt, core::frame_channel_capacity), strings{INIT_OK});
}

TEST(erase_device_task, reports_its_outcome) {
  struct row {
    const char* name;
    answer reply;
    std::string frame;
  } rows[] = {
      {"erased", answer::out(""),
       text(device_erase_result_frame("U", true, "Device resettato — tornato alla schermata iniziale."))},
      {"fails", answer::err(R"({"level":"ERROR","msg":"erase failed"})", 1),
       text(device_erase_result_frame("U", false, "Reset fallito: erase failed"))},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    // Erase is expected with --force. In the failing row the result text takes the "msg" value
    // from the JSON on stderr: "erase failed".
    tools.on("ios", {"erase", "--force", "--udid", "U"}, {r.reply});
    strings frames;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = core::make_frame_channel(ex);
      // The task is awaited to its end, then the drain must yield exactly one result frame.
      co_await erase_device_task(
          test_support::connection(tx, std::make_shared<DeviceRegistry>(ex), test_support::fake_services(tools)), "U");
      frames = co_await drain(rx, 20ms);
    }());
    EXPECT_EQ(frames, strings{r.frame});
  }
}

}  // namespace
}  // namespace zavrik_agent::ws_server
