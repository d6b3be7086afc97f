#include "ws_server/phone_tasks/wifi_handover.hpp"

#include <utility>
#include <vector>

#include "core/task.hpp"
#include "ws_server/phone_tasks/companion_link.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

constexpr std::string_view COMPANION_MISSING =
    "QXCompanion non è installata su questo device. Installala dall'App Store, poi ricollega il cavo USB.";
constexpr std::string_view COMPANION_NOT_LINKED =
    "Companion non ancora connessa a questo device — riprova tra qualche secondo.";

// Read under the lock, which is released before anything else happens.
awaitable<bool> has_link(DeviceSlot& slot) {
  auto link = co_await slot.companion.lock();
  co_return link->has_value();
}

// The hand-over's steps: a test's stand-in where the services hold one, else the real one.
awaitable<std::optional<HostNetwork>> host_network(const dashboard_connection& conn) {
  if (conn.seams().host_network) co_return co_await conn.seams().host_network();
  co_return co_await host_wifi::current_host_network(conn.services->host());
}

// Sends the network to the app; reports a failure with "wifi_error" itself.
awaitable<void> apply_wifi(const dashboard_connection& conn, const std::string& udid, DeviceSlot& slot,
                           const HostNetwork& network) {
  if (conn.seams().apply_wifi) co_return co_await conn.seams().apply_wifi(udid, conn.sender, slot.companion, network);
  co_await companion_apply_wifi(udid, conn.sender, slot.companion, network.ssid, network.password,
                                conn.timing().exchange);
}

// Asks the app, reports "wifi_status" itself while a link is present; false on any failure.
awaitable<bool> wifi_status(const dashboard_connection& conn, const std::string& udid, DeviceSlot& slot) {
  if (conn.seams().wifi_status) co_return co_await conn.seams().wifi_status(udid, conn.sender, slot.companion);
  co_return co_await companion_wifi_status(udid, conn.sender, slot.companion, conn.timing().exchange);
}

// One status check, then (when the phone is not on the network) one apply, under the permit.
// True when the phone reported connected.
awaitable<bool> check_then_apply(const dashboard_connection& conn, const std::string& udid, DeviceSlot& slot,
                                 const HostNetwork& network) {
  auto permit = co_await slot.exchange_permit.acquire();
  if (co_await wifi_status(conn, udid, slot)) co_return true;
  co_await apply_wifi(conn, udid, slot, network);
  co_return false;
}

}  // namespace

void start_link_wifi(const dashboard_connection& conn, link_opener opener, const std::string& udid,
                     std::shared_ptr<DeviceSlot> slot, std::uint64_t generation) {
  if (conn.seams().start_link_wifi) return conn.seams().start_link_wifi(conn, opener, udid, std::move(slot), generation);
  // The same two tasks either way; their names tell in the log who opened the link.
  const bool test = opener == link_opener::on_phone_test;
  core::spawn(conn.executor(), ensure_device_wifi(conn, udid, slot),
              test ? "test_link_ensure_wifi" : "auto_link_ensure_wifi");
  core::spawn(conn.executor(), watch_device_wifi(conn, udid, std::move(slot), generation),
              test ? "test_link_wifi_watch" : "auto_link_wifi_watch");
}

awaitable<void> connect_wifi_task(dashboard_connection conn, std::string udid) {
  auto slot = co_await get_or_create_device_slot(*conn.registry, udid);
  if (!co_await has_link(*slot)) {
    auto installed = co_await companion_installed(conn, udid);
    co_await queue_frame(conn.sender, wifi_error_frame(udid, installed == false ? COMPANION_MISSING : COMPANION_NOT_LINKED));
    co_return;
  }
  auto network = co_await host_network(conn);
  if (!network) {
    co_await queue_frame(conn.sender, wifi_network_unknown_frame(udid));
    co_return;
  }
  auto permit = co_await slot->exchange_permit.acquire();
  co_await apply_wifi(conn, udid, *slot, *network);
  (void)co_await wifi_status(conn, udid, *slot);
}

awaitable<void> push_wifi_to_devices(dashboard_connection conn) {
  auto network = co_await host_network(conn);
  if (!network) co_return;
  std::vector<std::pair<std::string, std::shared_ptr<DeviceSlot>>> entries;
  {
    auto slots = co_await conn.registry->slots.lock();
    entries.assign(slots->begin(), slots->end());
  }
  for (auto& [udid, slot] : entries) {
    if (!co_await has_link(*slot)) continue;
    core::spawn(conn.executor(), apply_wifi_task(conn, udid, *network, slot), "apply_wifi_task");
  }
}

awaitable<void> apply_wifi_task(dashboard_connection conn, std::string udid, HostNetwork network,
                                std::shared_ptr<DeviceSlot> slot) {
  auto permit = co_await slot->exchange_permit.acquire();
  co_await apply_wifi(conn, udid, *slot, network);
  (void)co_await wifi_status(conn, udid, *slot);
}

awaitable<void> ensure_device_wifi(dashboard_connection conn, std::string udid, std::shared_ptr<DeviceSlot> slot) {
  auto network = co_await host_network(conn);
  if (!network) co_return;
  const auto& delays = conn.timing().wifi;
  // The permit is released before each wait, so a test or an install can run in between.
  if (co_await check_then_apply(conn, udid, *slot, *network)) co_return;
  co_await core::sleep_for(delays.first_retry);
  if (co_await check_then_apply(conn, udid, *slot, *network)) co_return;
  co_await core::sleep_for(delays.second_retry);
  auto permit = co_await slot->exchange_permit.acquire();
  (void)co_await wifi_status(conn, udid, *slot);
}

awaitable<void> watch_device_wifi(dashboard_connection conn, std::string udid, std::shared_ptr<DeviceSlot> slot,
                                  std::uint64_t generation) {
  while (true) {
    co_await core::sleep_for(conn.timing().wifi.watch_period);
    // The session stopped reading, or the writer ended: this dashboard is gone. The watch's own
    // sender would otherwise keep the connection's writer, and this loop, alive for good.
    if (conn.sender.connection_closed()) co_return;
    {
      auto current = co_await slot->generation.lock();
      if (*current != generation) co_return;  // a newer link has its own watch
    }
    if (!co_await has_link(*slot)) co_return;
    auto permit = slot->exchange_permit.try_acquire();
    if (!permit) continue;  // another exchange runs: skip this check
    (void)co_await wifi_status(conn, udid, *slot);
  }
}

}  // namespace zavrik_agent::ws_server
