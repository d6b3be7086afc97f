/*
 * Runs the dashboard's long device commands as coroutines over the connection's tools: each awaits
 * one device operation, then turns its outcome into a single result frame queued on the
 * connection's sender. Initialisation also streams its steps as progress frames offered without
 * waiting, so a full queue drops a step rather than stalling the device work.
 */
#include "ws_server/phone_tasks/workflows.hpp"

#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {

void send_init_progress(const std::string& udid, const core::FrameSender& sender, const std::string& step,
                        const std::string& message) {
  offer_frame(sender, device_init_progress_frame(udid, step, message));
}

awaitable<void> initialize_device_task(dashboard_connection conn, std::string udid,
                                       std::optional<ios::device_init::wifi_credentials> network) {
  const core::FrameSender& sender = conn.sender;
  // The callback captures udid and sender by reference; both outlive it because this coroutine
  // waits for the whole initialisation before going on.
  auto done = co_await ios::device_init::initialize_with_go_ios(
      conn.tools(), udid, std::move(network),
      [&](const std::string& step, const std::string& message) { send_init_progress(udid, sender, step, message); });
  // On failure the error text returned by the tools becomes the frame's message, with status
  // "error".
  auto frame = done ? device_init_result_frame(
                          udid, true, "Device inizializzato — lingua, Wi-Fi, Apple ID e le altre schermate sono state saltate.")
                    : device_init_result_frame(udid, false, done.error());
  co_await queue_frame(conn.sender, frame);
}

awaitable<void> erase_device_task(dashboard_connection conn, std::string udid) {
  auto done = co_await ios::device_init::erase_with_go_ios(conn.tools(), udid);
  auto frame = done ? device_erase_result_frame(udid, true, "Device resettato — tornato alla schermata iniziale.")
                    : device_erase_result_frame(udid, false, done.error());
  co_await queue_frame(conn.sender, frame);
}

awaitable<void> enable_dev_mode_task(dashboard_connection conn, std::string udid) {
  const bool enabled = co_await ios::lockdown::macos::enable_developer_mode(udid, conn.tools(), conn.timing().dev_mode);
  // Only a boolean comes back, so every failure gets the same fixed message with the manual steps,
  // whatever its cause.
  auto frame = enabled ? dev_mode_result_frame(udid, true, DEV_MODE_ENABLED_TEXT)
                       : dev_mode_result_frame(udid, false,
                                               "Impossibile attivare la Modalità sviluppatore automaticamente (il device "
                                               "ha un codice di sblocco?) — Impostazioni → Privacy e sicurezza → "
                                               "Modalità sviluppatore → Attiva → riavvia, poi ricollega il cavo USB.");
  co_await queue_frame(conn.sender, frame);
}

}  // namespace zavrik_agent::ws_server
