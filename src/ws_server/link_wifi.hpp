#pragma once
// What a new companion link starts for the phone's Wi-Fi: the check that it is on the host's
// network, and the watcher that runs while this link generation lasts.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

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

}  // namespace zavrik_agent::ws_server
