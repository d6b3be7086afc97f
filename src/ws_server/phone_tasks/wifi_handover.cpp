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
awaitable<std::optional<HostNetwork>> host_network(const agent_services& services) {
  if (services.seams.host_network) co_return co_await services.seams.host_network();
  co_return co_await host_wifi::current_host_network(services.host());
}

// Sends the network to the app; reports a failure with "wifi_error" itself.
awaitable<void> apply_wifi(const held_phone& held, const HostNetwork& network) {
  if (const auto& seam = held.services().seams.apply_wifi) {
    co_return co_await seam(held.udid(), phone_internals::connection(held).sender,
                            phone_internals::slot(held)->companion, network);
  }
  co_await companion_apply_wifi(held, network.ssid, network.password);
}

// Asks the app, reports "wifi_status" itself while a link is present; false on any failure.
awaitable<bool> wifi_status(const held_phone& held) {
  if (const auto& seam = held.services().seams.wifi_status) {
    co_return co_await seam(held.udid(), phone_internals::connection(held).sender,
                            phone_internals::slot(held)->companion);
  }
  co_return co_await companion_wifi_status(held);
}

// One status check, then (when the phone is not on the network) one apply, holding the phone.
// True when the phone reported connected, or when there is nothing more to do for it.
awaitable<bool> check_then_apply(phone_work& work, const HostNetwork& network) {
  auto held = co_await work.hold();
  if (!held) co_return true;
  if (co_await wifi_status(*held)) co_return true;
  co_await apply_wifi(*held, network);
  co_return false;
}

awaitable<void> ensure_body(phone_work work) {
  auto network = co_await host_network(work.services());
  if (!network) co_return;
  const auto& delays = work.timing().wifi;
  // The permit is released before each wait, so a test or an install can run in between.
  if (co_await check_then_apply(work, *network)) co_return;
  co_await core::sleep_for(delays.first_retry);
  if (co_await check_then_apply(work, *network)) co_return;
  co_await core::sleep_for(delays.second_retry);
  auto held = co_await work.hold();
  if (!held) co_return;
  (void)co_await wifi_status(*held);
}

awaitable<void> watch_body(phone_work work, std::uint64_t generation) {
  while (true) {
    co_await core::sleep_for(work.timing().wifi.watch_period);
    // The session stopped reading, or the writer ended: this dashboard is gone. The watch's own
    // sender would otherwise keep the connection's writer, and this loop, alive for good.
    if (work.dashboard_gone()) co_return;
    if (co_await work.link_generation() != generation) co_return;  // a newer link has its own watch
    if (!co_await work.has_link()) co_return;
    auto held = work.try_hold();
    if (!held) continue;  // another exchange runs: skip this check
    (void)co_await wifi_status(*held);
  }
}

// Holding the phone: the apply, then a status check.
awaitable<void> apply_then_check_body(phone_work work, HostNetwork network) {
  auto held = co_await work.hold();
  if (!held) co_return;
  co_await apply_wifi(*held, network);
  (void)co_await wifi_status(*held);
}

awaitable<void> connect_wifi_body(phone_work work) {
  const std::string& udid = work.udid();
  if (!co_await work.has_link()) {
    auto installed = co_await companion_installed(work.services(), udid);
    co_await work.queue(wifi_error_frame(udid, installed == false ? COMPANION_MISSING : COMPANION_NOT_LINKED));
    co_return;
  }
  auto network = co_await host_network(work.services());
  if (!network) {
    co_await work.queue(wifi_network_unknown_frame(udid));
    co_return;
  }
  auto held = co_await work.hold();
  if (!held) co_return;
  co_await apply_wifi(*held, *network);
  (void)co_await wifi_status(*held);
}

}  // namespace

awaitable<void> start_link_wifi(const held_phone& held, link_opener opener, std::uint64_t generation) {
  const dashboard_connection& conn = phone_internals::connection(held);
  const auto& slot = phone_internals::slot(held);
  if (conn.seams().start_link_wifi) co_return conn.seams().start_link_wifi(conn, opener, held.udid(), slot, generation);
  // The same two tasks either way; their names tell in the log who opened the link.
  const bool test = opener == link_opener::on_phone_test;
  (void)co_await start_phone_task(phone_task_kind::link_work, conn, slot, held.udid(),
                                  test ? "test_link_ensure_wifi" : "auto_link_ensure_wifi", ensure_body);
  (void)co_await start_phone_task(phone_task_kind::link_work, conn, slot, held.udid(),
                                  test ? "test_link_wifi_watch" : "auto_link_wifi_watch", watch_body, generation);
}

awaitable<void> connect_wifi_task(dashboard_connection conn, std::string udid) {
  auto slot = co_await get_or_create_device_slot(*conn.registry, udid);
  co_await run_phone_task(phone_task_kind::link_work, std::move(conn), std::move(slot), std::move(udid),
                          "connect_wifi_task", connect_wifi_body);
}

awaitable<void> push_wifi_to_devices(dashboard_connection conn) {
  auto network = co_await host_network(*conn.services);
  if (!network) co_return;
  std::vector<std::pair<std::string, std::shared_ptr<DeviceSlot>>> entries;
  {
    auto slots = co_await conn.registry->slots.lock();
    entries.assign(slots->begin(), slots->end());
  }
  for (auto& [udid, slot] : entries) {
    if (!co_await has_link(*slot)) continue;
    (void)co_await start_phone_task(phone_task_kind::link_work, conn, slot, udid, "apply_wifi_task",
                                    apply_then_check_body, *network);
  }
}

awaitable<void> apply_wifi_task(dashboard_connection conn, std::string udid, HostNetwork network,
                                std::shared_ptr<DeviceSlot> slot) {
  co_await run_phone_task(phone_task_kind::link_work, std::move(conn), std::move(slot), std::move(udid),
                          "apply_wifi_task", apply_then_check_body, std::move(network));
}

awaitable<void> ensure_device_wifi(dashboard_connection conn, std::string udid, std::shared_ptr<DeviceSlot> slot) {
  co_await run_phone_task(phone_task_kind::link_work, std::move(conn), std::move(slot), std::move(udid),
                          "ensure_device_wifi", ensure_body);
}

awaitable<void> watch_device_wifi(dashboard_connection conn, std::string udid, std::shared_ptr<DeviceSlot> slot,
                                  std::uint64_t generation) {
  co_await run_phone_task(phone_task_kind::link_work, std::move(conn), std::move(slot), std::move(udid),
                          "watch_device_wifi", watch_body, generation);
}

}  // namespace zavrik_agent::ws_server
