/*
 * Switches one phone into developer mode and reports the outcome as a single dev_mode_result
 * frame, carrying either a success text or the manual steps to follow.
 */
#include "ws_server/workflows.hpp"

#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {

awaitable<void> enable_dev_mode_task(std::string udid, core::FrameSender sender, ios::tool_runner& tools,
                                     ios::lockdown::macos::dev_mode_timing timing) {
  const bool enabled = co_await ios::lockdown::macos::enable_developer_mode(udid, tools, timing);
  // Both outcomes send the same frame type and differ only in the flag and the text; if
  // enable_developer_mode throws, nothing is sent.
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
