#include "ws_server/companion_tests.hpp"

#include <string_view>

#include "core/env.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ios/lockdown/macos/wrappers.hpp"
#include "ws_server/link_wifi.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

constexpr std::string_view dev_mode_off_text =
    "Modalità Sviluppatore non attiva su questo iPhone — Impostazioni → Privacy e sicurezza → Modalità "
    "sviluppatore → Attiva → riavvia il device, poi ricollega il cavo USB.";
constexpr std::string_view dev_mode_not_enabled_text =
    "Modalità Sviluppatore non attivabile automaticamente (il device ha un codice di sblocco?) — Impostazioni → "
    "Privacy e sicurezza → Modalità sviluppatore → Attiva → riavvia, poi ricollega il cavo USB.";
constexpr std::string_view not_installed_text =
    "QXCompanion non è ancora installata su questo device. Attendi l'installazione automatica (cavo USB), oppure "
    "ricollega il cavo.";

// Before the permit a frame waits for room; a closed queue drops it and the task goes on.
awaitable<void> queue(const core::FrameSender& sender, const json& frame) {
  auto sent = co_await sender.send(core::to_json_text(frame));
  (void)sent;
}

// Holding the phone's permit (or its link's lock) a frame never waits: it takes its place in the
// queue's line, so a dashboard that stops reading cannot keep the phone from the others.
void post(const core::FrameSender& sender, const json& frame) { sender.post(core::to_json_text(frame)); }

}  // namespace

bool auto_enable_dev_mode() {
  auto value = core::env_text("AGENT_AUTO_ENABLE_DEV_MODE");
  if (!value) return false;
  std::string_view v(*value);
  if (v == "1") return true;
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

awaitable<void> run_companion_test(companion_test_request request, core::FrameSender sender,
                                   std::shared_ptr<DeviceSlot> slot, ios::tool_runner& tools,
                                   companion_timing timing, link_wifi_starter start_wifi) {
  const std::string& udid = request.udid;
  // A phone that goes while this runs is gone for its result too.
  const std::uint64_t presence = slot->presence();
  // The task's last frame: it ends right after, so it need not wait, with or without the permit.
  auto fail = [&](std::string_view text, std::string_view reason) {
    post(sender, synthesized_test_result_frame(udid, request.test_code, text, reason));
  };

  if (co_await ios::lockdown::macos::query_developer_mode(udid, tools) == false) {
    if (!auto_enable_dev_mode()) {
      fail(dev_mode_off_text, "developer_mode_disabled");
      co_return;
    }
    co_await queue(sender, setup_status_frame("enabling_developer_mode",
                                              "Modalità Sviluppatore in attivazione — il device si riavvierà. "
                                              "Lascia il cavo collegato…"));
    if (!co_await ios::lockdown::macos::enable_developer_mode(udid, tools, timing.dev_mode)) {
      fail(dev_mode_not_enabled_text, "developer_mode_disabled");
      co_return;
    }
    co_await queue(sender,
                   setup_status_frame("ready", "Modalità Sviluppatore attivata. Preparazione di QXCompanion in corso…"));
  }

  if (co_await ios::lockdown::macos::is_companion_installed(udid, tools) == false) {
    fail(not_installed_text, "companion_not_installed");
    co_return;
  }

  auto permit = co_await slot->exchange_permit.acquire();

  bool linked = (co_await slot->companion.lock())->has_value();
  if (!linked) {
    auto generation = co_await companion_connect(udid, *slot, presence, tools, timing.connect);
    if (slot->vanished_since(presence)) co_return;
    if (!generation) {
      fail(generation.error(), "companion_setup_failed");
      co_return;
    }
    post(sender, companion_connected_frame(udid));
    start_wifi(co_await asio::this_coro::executor, link_opener::on_phone_test, udid, slot, sender, *generation);
  }

  auto companion = co_await slot->companion.lock();
  // The phone went away between the connect and here.
  if (!companion->has_value()) co_return;
  // Aborted while the app runs the test, the link would hand the next exchange this test's
  // late reply: it is closed instead.
  struct close_link_on_unwind {
    companion_lock::guard& link;
    bool done = false;
    ~close_link_on_unwind() {
      if (!done) link->reset();
    }
  } unwind{companion};
  auto outcome = co_await run_test_exchange(**companion, udid, request.test_code, request.timeout, request.position,
                                            request.total, sender, timing.exchange);
  unwind.done = true;
  if (outcome) {
    post(sender, relayed_test_result_frame(udid, outcome->test_code, outcome->status, outcome->raw));
    co_return;
  }
  companion->reset();
  post(sender, companion_disconnected_frame(udid));
  fail(outcome.error(), "companion_disconnected");
}

}  // namespace zavrik_agent::ws_server
