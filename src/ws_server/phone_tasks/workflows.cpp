#include "ws_server/phone_tasks/workflows.hpp"

#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {

void send_init_progress(const std::string& udid, const core::FrameSender& sender, const std::string& step,
                        const std::string& message) {
  (void)sender.offer(core::to_json_text(device_init_progress_frame(udid, step, message)));
}

awaitable<void> initialize_device_task(std::string udid, std::optional<ios::device_init::wifi_credentials> network,
                                       core::FrameSender sender, ios::tool_runner& tools) {
  auto done = co_await ios::device_init::initialize_with_go_ios(
      tools, udid, std::move(network),
      [&](const std::string& step, const std::string& message) { send_init_progress(udid, sender, step, message); });
  auto frame = done ? device_init_result_frame(
                          udid, true, "Device inizializzato — lingua, Wi-Fi, Apple ID e le altre schermate sono state saltate.")
                    : device_init_result_frame(udid, false, done.error());
  (void)co_await sender.send(core::to_json_text(frame));
}

awaitable<void> erase_device_task(std::string udid, core::FrameSender sender, ios::tool_runner& tools) {
  auto done = co_await ios::device_init::erase_with_go_ios(tools, udid);
  auto frame = done ? device_erase_result_frame(udid, true, "Device resettato — tornato alla schermata iniziale.")
                    : device_erase_result_frame(udid, false, done.error());
  (void)co_await sender.send(core::to_json_text(frame));
}

awaitable<void> enable_dev_mode_task(std::string udid, core::FrameSender sender, ios::tool_runner& tools,
                                     ios::lockdown::macos::dev_mode_timing timing) {
  const bool enabled = co_await ios::lockdown::macos::enable_developer_mode(udid, tools, timing);
  auto frame = enabled ? dev_mode_result_frame(udid, true,
                                               "Modalità Sviluppatore attivata. Preparazione di QXCompanion in corso…")
                       : dev_mode_result_frame(udid, false,
                                               "Impossibile attivare la Modalità sviluppatore automaticamente (il device "
                                               "ha un codice di sblocco?) — Impostazioni → Privacy e sicurezza → "
                                               "Modalità sviluppatore → Attiva → riavvia, poi ricollega il cavo USB.");
  // A writer that has ended drops the frame without a word.
  auto sent = co_await sender.send(core::to_json_text(frame));
  (void)sent;
}

}  // namespace zavrik_agent::ws_server
