#include "ws_server/phone_tasks/companion_link.hpp"

#include "ios/lockdown/macos/wrappers.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
awaitable<core::outcome<std::uint64_t>> companion_connect(const std::string& udid, DeviceSlot& slot,
                                                          std::uint64_t presence, ios::tool_runner& tools,
                                                          ios::companion::connect_timing timing) {
  co_return co_await ios::companion::companion_connect(
      udid, ios::companion::link_slot{slot.iproxy, slot.companion, slot.generation, slot.local_port,
                                     &slot.presence_epoch, presence}, tools, timing);
}

awaitable<core::outcome<std::uint64_t>> connect_companion(const dashboard_connection& conn, const std::string& udid,
                                                          std::shared_ptr<DeviceSlot> slot, std::uint64_t presence) {
  if (conn.seams().connect_companion) co_return co_await conn.seams().connect_companion(udid, slot, presence);
  co_return co_await companion_connect(udid, *slot, presence, conn.tools(), conn.timing().connect);
}

awaitable<std::optional<bool>> companion_installed(const dashboard_connection& conn, const std::string& udid) {
  if (conn.seams().companion_installed) co_return co_await conn.seams().companion_installed(udid);
  co_return co_await ios::lockdown::macos::is_companion_installed(udid, conn.tools());
}

awaitable<core::outcome<CompanionTestOutcome>> run_test_exchange(CompanionClient& client, const std::string& udid,
                                                                 const std::string& test_code, std::uint32_t timeout,
                                                                 std::optional<std::uint32_t> position,
                                                                 std::optional<std::uint32_t> total,
                                                                 const core::FrameSender& sender,
                                                                 ios::companion::exchange_timing timing) {
  auto progress = [&](double value) {
    offer_frame(sender, companion_progress_frame(udid, test_code, value));
  };
  co_return co_await ios::companion::run_test_exchange(client, test_code, timeout, position, total, progress, timing);
}

awaitable<void> companion_apply_wifi(const std::string& udid, const core::FrameSender& sender, companion_cell& companion,
                                     const std::string& ssid, const std::string& password,
                                     ios::companion::exchange_timing timing) {
  auto held = co_await companion.lock();
  if (!held->has_value()) co_return;
  auto applied = co_await ios::companion::apply_wifi_exchange(**held, ssid, password, timing);
  if (!applied) {
    post_frame(sender, wifi_error_frame(udid, applied.error()));
  } else if (!applied->applied) {
    post_frame(sender, wifi_error_frame(udid, applied->reason.value_or("Connessione WiFi non riuscita")));
  }
}

awaitable<bool> companion_wifi_status(const std::string& udid, const core::FrameSender& sender,
                                      companion_cell& companion, ios::companion::exchange_timing timing) {
  auto held = co_await companion.lock();
  if (!held->has_value()) co_return false;
  auto status = co_await ios::companion::wifi_status_exchange(**held, timing);
  const bool connected = status && *status;
  post_frame(sender, wifi_status_frame(udid, connected));
  co_return connected;
}

}  // namespace zavrik_agent::ws_server
