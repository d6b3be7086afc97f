#pragma once
// Putting the Mac's Wi-Fi network on the phones through the companion app, and watching
// whether a linked phone stays connected; with the starter a new companion link calls.
//
// Each task reports to the connection of the dashboard that caused it, and is a phone task
// (held_phone.hpp) that the phone's clean-up stops. Every exchange with the app runs holding
// the phone; locks are held only to read a field, never across an exchange or a wait.

#include <cstdint>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "ws_server/held_phone.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// Called after each successful connect, with the new generation: the check that the phone is
// on the host's network, and the watch that runs while this link generation lasts. Both wait
// for the exchange permit, so they run after the work that opened the link. A test's
// stand-in, when the services hold one, is called instead.
awaitable<void> start_link_wifi(const held_phone& held, link_opener opener, std::uint64_t generation);

// The dashboard's "connect_wifi" for one phone.
awaitable<void> connect_wifi_task(dashboard_connection conn, std::string udid);
// After "set_wifi_network": one apply_wifi_task per linked phone, not awaited.
awaitable<void> push_wifi_to_devices(dashboard_connection conn);
awaitable<void> apply_wifi_task(dashboard_connection conn, std::string udid, HostNetwork network,
                                std::shared_ptr<DeviceSlot> slot);

// Right after a new link: up to two tries to get the phone onto the network, then a last check.
awaitable<void> ensure_device_wifi(dashboard_connection conn, std::string udid, std::shared_ptr<DeviceSlot> slot);
// Checks the phone's Wi-Fi every period while the link of `generation`, and the connection,
// last. Never waits for the permit: a busy phone skips that check.
awaitable<void> watch_device_wifi(dashboard_connection conn, std::string udid, std::shared_ptr<DeviceSlot> slot,
                                  std::uint64_t generation);

}  // namespace zavrik_agent::ws_server
