#include "ws_server/phone_tasks/on_phone_tests.hpp"

#include <string_view>

#include "core/env.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ios/lockdown/macos/wrappers.hpp"
#include "ws_server/phone_tasks/companion_link.hpp"
#include "ws_server/phone_tasks/wifi_handover.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

constexpr std::string_view dev_mode_not_enabled_text =
    "Modalità Sviluppatore non attivabile automaticamente (il device ha un codice di sblocco?) — Impostazioni → "
    "Privacy e sicurezza → Modalità sviluppatore → Attiva → riavvia, poi ricollega il cavo USB.";
constexpr std::string_view not_installed_text =
    "QXCompanion non è ancora installata su questo device. Attendi l'installazione automatica (cavo USB), oppure "
    "ricollega il cavo.";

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

awaitable<void> run_companion_test(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                   companion_test_request request) {
  const std::string& udid = request.udid;
  const core::FrameSender& sender = conn.sender;
  ios::tool_runner& tools = conn.tools();
  const phone_task_timing& timing = conn.timing();
  // A phone that goes while this runs is gone for its result too.
  const std::uint64_t presence = slot->presence();
  // The task's last frame: it ends right after, so it need not wait, with or without the permit.
  // Before the permit other frames wait for room; holding it (or the link's lock) they never
  // do, so a dashboard that stops reading cannot keep the phone from the others.
  auto fail = [&](std::string_view text, std::string_view reason) {
    post_frame(sender, synthesized_test_result_frame(udid, request.test_code, text, reason));
  };

  if (co_await ios::lockdown::macos::query_developer_mode(udid, tools) == false) {
    if (!auto_enable_dev_mode()) {
      fail(DEV_MODE_OFF_TEXT, "developer_mode_disabled");
      co_return;
    }
    co_await queue_frame(sender, setup_status_frame("enabling_developer_mode", DEV_MODE_ENABLING_TEXT));
    if (!co_await ios::lockdown::macos::enable_developer_mode(udid, tools, timing.dev_mode)) {
      fail(dev_mode_not_enabled_text, "developer_mode_disabled");
      co_return;
    }
    co_await queue_frame(sender,
                   setup_status_frame("ready", DEV_MODE_ENABLED_TEXT));
  }

  if (co_await companion_installed(conn, udid) == false) {
    fail(not_installed_text, "companion_not_installed");
    co_return;
  }

  auto permit = co_await slot->exchange_permit.acquire();

  bool linked = (co_await slot->companion.lock())->has_value();
  if (!linked) {
    auto generation = co_await connect_companion(conn, udid, slot, presence);
    if (slot->vanished_since(presence)) co_return;
    if (!generation) {
      fail(generation.error(), "companion_setup_failed");
      co_return;
    }
    post_frame(sender, companion_connected_frame(udid));
    start_link_wifi(conn, link_opener::on_phone_test, udid, slot, *generation);
  }

  auto companion = co_await slot->companion.lock();
  // The phone went away between the connect and here.
  if (!companion->has_value()) co_return;
  // Aborted while the app runs the test, the link would hand the next exchange this test's
  // late reply: it is closed instead.
  struct close_link_on_unwind {
    companion_cell::guard& link;
    bool done = false;
    ~close_link_on_unwind() {
      if (!done) link->reset();
    }
  } unwind{companion};
  auto outcome = co_await run_test_exchange(**companion, udid, request.test_code, request.timeout, request.position,
                                            request.total, sender, timing.exchange);
  unwind.done = true;
  if (outcome) {
    post_frame(sender, relayed_test_result_frame(udid, outcome->test_code, outcome->status, outcome->raw));
    co_return;
  }
  companion->reset();
  post_frame(sender, companion_disconnected_frame(udid));
  fail(outcome.error(), "companion_disconnected");
}

}  // namespace zavrik_agent::ws_server
