/*
 * Hands the host's Wi-Fi network to phones through their companion link: one phone on request,
 * every linked phone at once, a phone that has just linked (apply, then retries), and a periodic
 * status watch for each link. Every apply and status read here runs under the slot's
 * exchange_permit, so two of them never interleave on one phone. wifi_handover_env holds the host
 * query, install check, apply and status steps (and the delays) as functions, so a test can swap
 * them; its default constructor binds the real ones. Frames go out through the caller's
 * FrameSender.
 */
#include "ws_server/wifi_handover.hpp"

#include <utility>
#include <vector>

#include "core/task.hpp"
#include "ios/lockdown/macos/wrappers.hpp"
#include "ws_server/companion.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

// Read under the lock, which is released before anything else happens.
awaitable<bool> has_link(DeviceSlot& slot) {
  // The guard lives only in this frame, so the companion cell is unlocked on return, before the
  // caller awaits the permit or anything else.
  auto link = co_await slot.companion.lock();
  co_return link->has_value();
}

awaitable<void> send_waiting(const core::FrameSender& sender, const json& frame) {
  (void)co_await sender.send(core::to_json_text(frame));  // a closed channel drops it
}

// One status check, then (when the phone is not on the network) one apply, under the permit.
// True when the phone reported connected.
awaitable<bool> check_then_apply(const std::string& udid, DeviceSlot& slot, const core::FrameSender& sender,
                                 const HostNetwork& network, const wifi_handover_env& env) {
  // The permit lives for the whole call, so status and apply form one exchange, and it is freed on
  // return, before the caller sleeps.
  auto permit = co_await slot.exchange_permit.acquire();
  if (co_await env.wifi_status(udid, sender, slot.companion)) co_return true;
  co_await env.apply_wifi(udid, sender, slot.companion, network);
  co_return false;
}

}  // namespace

wifi_handover_env::wifi_handover_env()
    : host_network([] { return host_wifi::current_host_network(); }),
      companion_installed([](const std::string& udid) { return ios::lockdown::macos::is_companion_installed(udid); }),
      apply_wifi([](const std::string& udid, const core::FrameSender& sender, companion_cell& companion,
                    const HostNetwork& network) {
        return companion_apply_wifi(udid, sender, companion, network.ssid, network.password);
      }),
      wifi_status([](const std::string& udid, const core::FrameSender& sender, companion_cell& companion) {
        return companion_wifi_status(udid, sender, companion);
      }) {}

awaitable<void> connect_wifi_task(std::string udid, std::shared_ptr<DeviceRegistry> registry,
                                  core::FrameSender sender, wifi_handover_env env) {
  auto slot = co_await get_or_create_device_slot(*registry, udid);
  if (!co_await has_link(*slot)) {
    // Only an answer equal to false picks the install message; any other answer gets the message
    // that asks for a retry.
    auto installed = co_await env.companion_installed(udid);
    const char* reason = installed == false
                             ? "QXCompanion non è installata su questo device. Installala dall'App Store, poi "
                               "ricollega il cavo USB."
                             : "Companion non ancora connessa a questo device — riprova tra qualche secondo.";
    co_await send_waiting(sender, json{{"type", "wifi_error"}, {"udid", udid}, {"reason", reason}});
    co_return;
  }
  auto network = co_await env.host_network();
  if (!network) {
    co_await send_waiting(sender, json{{"type", "wifi_network_unknown"}, {"udid", udid}});
    co_return;
  }
  // Apply and the status read after it share one permit, so no other exchange on this phone runs
  // between them.
  auto permit = co_await slot->exchange_permit.acquire();
  co_await env.apply_wifi(udid, sender, slot->companion, *network);
  (void)co_await env.wifi_status(udid, sender, slot->companion);
}

awaitable<void> push_wifi_to_devices(std::shared_ptr<DeviceRegistry> registry, core::FrameSender sender,
                                     wifi_handover_env env) {
  auto network = co_await env.host_network();
  if (!network) co_return;
  std::vector<std::pair<std::string, std::shared_ptr<DeviceSlot>>> entries;
  {
    // The slots are copied and the registry lock released at the block's end, before any link is
    // checked, since has_link awaits each slot's own lock.
    auto slots = co_await registry->slots.lock();
    entries.assign(slots->begin(), slots->end());
  }
  auto ex = co_await asio::this_coro::executor;
  for (auto& [udid, slot] : entries) {
    if (!co_await has_link(*slot)) continue;
    // Each phone gets its own detached task, so one phone's permit wait or exchange does not hold
    // up the others.
    core::spawn(ex, apply_wifi_task(udid, *network, slot, sender, env), "apply_wifi_task");
  }
}

awaitable<void> apply_wifi_task(std::string udid, HostNetwork network, std::shared_ptr<DeviceSlot> slot,
                                core::FrameSender sender, wifi_handover_env env) {
  auto permit = co_await slot->exchange_permit.acquire();
  co_await env.apply_wifi(udid, sender, slot->companion, network);
  (void)co_await env.wifi_status(udid, sender, slot->companion);
}

awaitable<void> ensure_device_wifi(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                   wifi_handover_env env) {
  auto network = co_await env.host_network();
  if (!network) co_return;
  // The permit is released before each wait, so a test or an install can run in between.
  if (co_await check_then_apply(udid, *slot, sender, *network, env)) co_return;
  // Trace: the first check finds the phone off the network and applies; after first_retry a second
  // check applies again; after second_retry one last status read is made with no apply, so at most
  // two applies happen.
  co_await core::sleep_for(env.delays.first_retry);
  if (co_await check_then_apply(udid, *slot, sender, *network, env)) co_return;
  co_await core::sleep_for(env.delays.second_retry);
  auto permit = co_await slot->exchange_permit.acquire();
  (void)co_await env.wifi_status(udid, sender, slot->companion);
}

awaitable<void> watch_device_wifi(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                  std::uint64_t generation, wifi_handover_env env) {
  while (true) {
    // Sleeping first puts the first check one watch_period after the watch starts.
    co_await core::sleep_for(env.delays.watch_period);
    // The session stopped reading, or the writer ended: this dashboard is gone. The watch's own
    // sender would otherwise keep the connection's writer, and this loop, alive for good.
    if (sender.connection_closed()) co_return;
    {
      auto current = co_await slot->generation.lock();
      if (*current != generation) co_return;  // a newer link has its own watch
    }
    if (!co_await has_link(*slot)) co_return;
    // try_acquire, not acquire: the watch never queues behind another exchange, it waits for the
    // next period.
    auto permit = slot->exchange_permit.try_acquire();
    if (!permit) continue;  // another exchange runs: skip this check
    (void)co_await env.wifi_status(udid, sender, slot->companion);
  }
}

// This wrapper and the three below pass no env, so they run with the default env argument of
// ensure_device_wifi or watch_device_wifi.
awaitable<void> test_link_ensure_wifi(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender) {
  co_await ensure_device_wifi(std::move(udid), std::move(slot), std::move(sender));
}

awaitable<void> test_link_wifi_watch(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                     std::uint64_t generation) {
  co_await watch_device_wifi(std::move(udid), std::move(slot), std::move(sender), generation);
}

awaitable<void> auto_link_ensure_wifi(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender) {
  co_await ensure_device_wifi(std::move(udid), std::move(slot), std::move(sender));
}

awaitable<void> auto_link_wifi_watch(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                     std::uint64_t generation) {
  co_await watch_device_wifi(std::move(udid), std::move(slot), std::move(sender), generation);
}

}  // namespace zavrik_agent::ws_server
