/*
 * Links the dashboard to the phone's companion app. It opens the slot's link through
 * companion_connect, asks whether the app is installed, relays one test exchange as progress
 * frames, and runs the two Wi-Fi exchanges under the link lock. When a test seam is set in the
 * services, it replaces the real connect or install check.
 */
#include "ws_server/phone_tasks/companion_link.hpp"

#include "ios/lockdown/macos/wrappers.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
awaitable<core::outcome<std::uint64_t>> connect_slot_link(const std::string& udid, DeviceSlot& slot,
                                                          std::uint64_t presence, ios::tool_runner& tools,
                                                          ios::companion::connect_timing timing) {
  // link_slot refers to the slot's own fields and to its presence epoch, so the connect stores its
  // results in the slot and can compare that epoch with presence.
  co_return co_await ios::companion::companion_connect(
      udid, ios::companion::link_slot{slot.iproxy, slot.companion, slot.generation, slot.local_port,
                                     &slot.presence_epoch, presence}, tools, timing);
}

awaitable<core::outcome<std::uint64_t>> open_companion_link(const held_phone& held) {
  const auto& slot = phone_internals::slot(held);
  const auto presence = phone_internals::presence(held);
  const auto& seams = held.services().seams;
  // A set seam takes over entirely; the services' tools and connect timing go unused.
  if (seams.open_companion_link) co_return co_await seams.open_companion_link(held.udid(), slot, presence);
  co_return co_await connect_slot_link(held.udid(), *slot, presence, held.tools(), held.timing().connect);
}

awaitable<std::optional<bool>> companion_installed(const agent_services& services, const std::string& udid) {
  // When no seam is set, the answer comes from the macOS lockdown wrapper using the services'
  // tools.
  if (services.seams.companion_installed) co_return co_await services.seams.companion_installed(udid);
  co_return co_await ios::lockdown::macos::is_companion_installed(udid, services.tools);
}

awaitable<core::outcome<CompanionTestOutcome>> relay_test_exchange(const held_phone& held, link_lock& link,
                                                                 const std::string& test_code, std::uint32_t timeout,
                                                                 std::optional<std::uint32_t> position,
                                                                 std::optional<std::uint32_t> total) {
  // Captures held by reference for the duration of the awaited exchange; a frame offered while the
  // queue is full is dropped.
  auto progress = [&](double value) { held.offer(companion_progress_frame(held.udid(), test_code, value)); };
  co_return co_await ios::companion::run_test_exchange(link.client(), test_code, timeout, position, total, progress,
                                                       held.timing().exchange);
}

awaitable<void> companion_apply_wifi(const held_phone& held, const std::string& ssid, const std::string& password) {
  auto link = co_await held.lock_link();
  // The link lock is held through the whole exchange; without a link nothing is sent.
  if (!link.linked()) co_return;
  auto applied = co_await ios::companion::apply_wifi_exchange(link.client(), ssid, password, held.timing().exchange);
  // A transport error posts its own text; a refusal posts the app's reason, or a default text when
  // it gave none. Success sends no frame.
  if (!applied) {
    held.post(wifi_error_frame(held.udid(), applied.error()));
  } else if (!applied->applied) {
    held.post(wifi_error_frame(held.udid(), applied->reason.value_or("Connessione WiFi non riuscita")));
  }
}

awaitable<bool> companion_wifi_status(const held_phone& held) {
  auto link = co_await held.lock_link();
  if (!link.linked()) co_return false;
  auto status = co_await ios::companion::wifi_status_exchange(link.client(), held.timing().exchange);
  // An error and a false reply both become false.
  const bool connected = status && *status;
  held.post(wifi_status_frame(held.udid(), connected));
  co_return connected;
}

}  // namespace zavrik_agent::ws_server
