/*
 * Runs one companion on-phone test as a phone task. Before holding the phone it checks developer
 * mode, switching it on only when the environment allows, and then checks the companion install;
 * each failure queues a synthesized result and ends the task. It then holds the phone, opens a
 * link when there is none and starts its Wi-Fi tasks, locks the link and relays the exchange. A
 * failed exchange closes the link and reports the disconnection along with the result.
 */
#include "ws_server/phone_tasks/on_phone_tests.hpp"

#include <string_view>

#include "core/env.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ios/lockdown/macos/wrappers.hpp"
#include "ws_server/held_phone.hpp"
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

// An unset variable gives false. "TRUE" and "True" are accepted; "yes" and "1 " are not.
bool auto_enable_dev_mode() {
  auto value = core::env_text("AGENT_AUTO_ENABLE_DEV_MODE");
  if (!value) return false;
  std::string_view v(*value);
  if (v == "1") return true;
  // The length check comes first, so indexing the four letters of "true" stays in range.
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    // Lowercases ASCII letters only; any other byte must already match exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

namespace {

awaitable<void> companion_test_body(phone_work work, companion_test_request request) {
  const std::string& udid = request.udid;
  ios::tool_runner& tools = work.tools();
  const phone_task_timing& timing = work.timing();

  // Before the permit, frames wait for room; the failures end the task, so they need not.
  if (co_await ios::lockdown::macos::query_developer_mode(udid, tools) == false) {
    if (!auto_enable_dev_mode()) {
      co_await work.queue(synthesized_test_result_frame(udid, request.test_code, DEV_MODE_OFF_TEXT,
                                                        "developer_mode_disabled"));
      co_return;
    }
    co_await work.queue(setup_status_frame("enabling_developer_mode", DEV_MODE_ENABLING_TEXT));
    // This failure carries a different text but the same reason as the disabled case.
    if (!co_await ios::lockdown::macos::enable_developer_mode(udid, tools, timing.dev_mode)) {
      co_await work.queue(synthesized_test_result_frame(udid, request.test_code, dev_mode_not_enabled_text,
                                                        "developer_mode_disabled"));
      co_return;
    }
    co_await work.queue(setup_status_frame("ready", DEV_MODE_ENABLED_TEXT));
  }

  // companion_installed yields an optional, so when it cannot tell, the test goes on to hold the
  // phone.
  if (co_await companion_installed(work.services(), udid) == false) {
    co_await work.queue(synthesized_test_result_frame(udid, request.test_code, not_installed_text,
                                                      "companion_not_installed"));
    co_return;
  }

  auto held = co_await work.hold();
  if (!held) co_return;
  // From here every frame is posted: holding the phone, nothing waits for a dashboard's room.
  auto fail = [&](std::string_view text, std::string_view reason) {
    held->post(synthesized_test_result_frame(udid, request.test_code, text, reason));
  };

  // Checked only after the hold is taken, so no other task of this phone can open a link in
  // between.
  if (!co_await work.has_link()) {
    // A phone that went away during the opening is gone for this test's result too: the held
    // phone drops its frames.
    auto generation = co_await open_companion_link(*held);
    if (!generation) {
      fail(generation.error(), "companion_setup_failed");
      co_return;
    }
    held->post(companion_connected_frame(udid));
    // The newly opened link gets its Wi-Fi tasks before the test's own exchange starts.
    co_await start_link_wifi(*held, link_opener::on_phone_test, *generation);
  }

  auto link = co_await held->lock_link();
  // The phone went away between the connect and here.
  if (!link.linked()) co_return;
  // Aborted while the app runs the test, the link would hand the next exchange this test's
  // late reply: it is closed instead.
  struct close_link_on_unwind {
    link_lock& link;
    bool done = false;
    ~close_link_on_unwind() {
      if (!done) link.close();
    }
  } unwind{link};
  auto outcome = co_await relay_test_exchange(*held, link, request.test_code, request.timeout, request.position,
                                            request.total);
  // Set once the exchange has returned, successfully or not, so the guard closes the link only on
  // an abort; the failure path closes it below.
  unwind.done = true;
  if (outcome) {
    held->post(relayed_test_result_frame(udid, outcome->test_code, outcome->status, outcome->raw));
    co_return;
  }
  // After a failed exchange the link is closed, so a later task sees no link and opens a new one.
  link.close();
  held->post(companion_disconnected_frame(udid));
  fail(outcome.error(), "companion_disconnected");
}

}  // namespace

awaitable<void> start_companion_test(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                     companion_test_request request) {
  // Copied first because argument evaluation order is unspecified, and request is moved within the
  // same call.
  std::string udid = request.udid;
  (void)co_await start_phone_task(phone_task_kind::on_phone_test, conn, std::move(slot), std::move(udid),
                                  "run_companion_test", companion_test_body, std::move(request));
}

awaitable<void> run_companion_test(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                   companion_test_request request) {
  std::string udid = request.udid;
  co_await run_phone_task(phone_task_kind::on_phone_test, conn, std::move(slot), std::move(udid), "run_companion_test",
                          companion_test_body, std::move(request));
}

}  // namespace zavrik_agent::ws_server
