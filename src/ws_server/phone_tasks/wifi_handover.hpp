#pragma once
// Putting the Mac's Wi-Fi network on the phones through the companion app, and watching
// whether a linked phone stays connected; with the starters a new companion link calls.
//
// Each task reports to the FrameSender of the dashboard connection that caused it. Every
// exchange with the app runs holding the slot's exchange permit; locks are held only to read
// a field, never across an exchange or a wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "host_wifi/host_wifi.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

using host_wifi::HostNetwork;

struct wifi_handover_delays {
  std::chrono::milliseconds first_retry{5000};    // after the first "apply_wifi" of ensure_device_wifi
  std::chrono::milliseconds second_retry{10000};  // after the second, before the final check
  std::chrono::milliseconds watch_period{25000};  // between two checks of watch_device_wifi
};

// What a new companion link starts for the phone's Wi-Fi: the check that it is on the host's
// network, and the watcher that runs while this link generation lasts.
// Who opened the link: the tasks carry that in their names, and otherwise do the same.
enum class link_opener { on_phone_test, auto_setup };

// Called after each successful connect, with the new generation. The two tasks it starts wait
// for the exchange permit, so they run after the work that opened the link.
void start_link_wifi_tasks(asio::any_io_executor ex, link_opener opener, const std::string& udid,
                           std::shared_ptr<DeviceSlot> slot, core::FrameSender sender, std::uint64_t generation);

// What the link's openers call; tests of the openers hand in their own.
using link_wifi_starter = std::function<void(asio::any_io_executor ex, link_opener opener, const std::string& udid,
                                             std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                             std::uint64_t generation)>;

// The slot's link, as the companion link's Wi-Fi operations take it.
using companion_cell = core::async_mutex<std::optional<CompanionClient>>;

// What the hand-over reaches beyond the slot. A default-made one holds the real operations:
// the host lookup, the app check and the companion link's two Wi-Fi exchanges. Tests replace
// members.
struct wifi_handover_env {
  wifi_handover_env();

  std::function<awaitable<std::optional<HostNetwork>>()> host_network;
  // Whether the companion app is on the phone: yes, no, or none when that cannot be told.
  std::function<awaitable<std::optional<bool>>(const std::string& udid)> companion_installed;
  // Sends the network to the app; reports a failure with "wifi_error" itself.
  std::function<awaitable<void>(const std::string& udid, const core::FrameSender&, companion_cell&,
                                const HostNetwork&)>
      apply_wifi;
  // Asks the app, reports "wifi_status" itself while a link is present; false on any failure.
  std::function<awaitable<bool>(const std::string& udid, const core::FrameSender&, companion_cell&)> wifi_status;
  wifi_handover_delays delays;
};

// The dashboard's "connect_wifi" for one phone.
awaitable<void> connect_wifi_task(std::string udid, std::shared_ptr<DeviceRegistry> registry,
                                  core::FrameSender sender, wifi_handover_env env = {});
// After "set_wifi_network": one apply_wifi_task per linked phone, not awaited.
awaitable<void> push_wifi_to_devices(std::shared_ptr<DeviceRegistry> registry, core::FrameSender sender,
                                     wifi_handover_env env = {});
awaitable<void> apply_wifi_task(std::string udid, HostNetwork network, std::shared_ptr<DeviceSlot> slot,
                                core::FrameSender sender, wifi_handover_env env = {});

// Right after a new link: up to two tries to get the phone onto the network, then a last check.
awaitable<void> ensure_device_wifi(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                   wifi_handover_env env = {});
// Checks the phone's Wi-Fi every period while the link of `generation`, and the connection,
// last. Never waits for the permit: a busy phone skips that check.
awaitable<void> watch_device_wifi(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                  std::uint64_t generation, wifi_handover_env env = {});

// The bodies of the tasks started right after an on-phone test opened a link (test_link_*)
// and after the automatic companion set-up did (auto_link_*); each runs one link task with the
// real operations. The starter spawns them detached and drops their handles.
awaitable<void> test_link_ensure_wifi(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender);
awaitable<void> test_link_wifi_watch(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                     std::uint64_t generation);
awaitable<void> auto_link_ensure_wifi(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender);
awaitable<void> auto_link_wifi_watch(std::string udid, std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                     std::uint64_t generation);

}  // namespace zavrik_agent::ws_server
