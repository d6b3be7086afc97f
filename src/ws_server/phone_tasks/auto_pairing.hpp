#pragma once
// New phones: automatic pairing with the trust dialog streamed to the dashboard, and the
// companion set-up (install when missing, link, Wi-Fi hand-over) of a paired phone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/outcome.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/tool_runner.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

inline constexpr unsigned PAIR_MAX_FAILURES = 5;
inline constexpr std::chrono::seconds PAIR_RETRY_DELAY{3};

// The operations of the companion set-up, so tests can stand in for the phone's app.
struct companion_setup_ops {
  // True/false, or none when ideviceinstaller cannot tell.
  std::function<awaitable<std::optional<bool>>(const std::string& udid)> is_installed;
  // The companion install through a backend grant; sends its own frames.
  std::function<awaitable<core::outcome<void>>(std::string udid, std::string bundle_id, std::string ios_version,
                                               std::string device_model, std::string backend_base_url,
                                               std::string token, std::shared_ptr<DeviceSlot> slot,
                                               core::FrameSender sender)>
      install;
  // Opens the link; the new link generation. `presence` is the slot's presence epoch when the
  // set-up began (see companion_connect).
  std::function<awaitable<core::outcome<std::uint64_t>>(std::string udid, std::shared_ptr<DeviceSlot> slot,
                                                        std::uint64_t presence)>
      connect;
  // Starts, detached, the Wi-Fi hand-over of a new link and then its watch.
  std::function<void(asio::any_io_executor ex, std::string udid, std::shared_ptr<DeviceSlot> slot,
                     core::FrameSender sender, std::uint64_t generation)>
      start_wifi;

  static companion_setup_ops real(ios::tool_runner& tools);
};

struct pairing_env {
  ios::tool_runner* tools = &ios::process_tool_runner();  // idevicepair
  std::chrono::steady_clock::duration retry_delay = PAIR_RETRY_DELAY;
  unsigned max_failures = PAIR_MAX_FAILURES;
  // The device listing; empty means the real one.
  std::function<awaitable<std::vector<ios::lockdown::macos::DeviceInfo>>()> list_devices;
  companion_setup_ops companion = companion_setup_ops::real(ios::process_tool_runner());
};

// Pairs until paired (then runs the companion set-up), until the fifth counted failure, or
// until its connection is found closed at the start of an attempt.
awaitable<void> auto_pair_device(std::string udid, core::FrameSender sender, std::shared_ptr<DeviceRegistry> registry,
                                 std::string backend_base_url, std::string token, pairing_env env = {});

// The slot of `udid`, then `companion_auto_setup` with it.
awaitable<void> companion_auto_setup_task(std::string udid, std::string ios_version, std::string device_model,
                                          std::shared_ptr<DeviceRegistry> registry, core::FrameSender sender,
                                          std::string backend_base_url, std::string token,
                                          companion_setup_ops ops = companion_setup_ops::real(ios::process_tool_runner()));

// Holds the phone's exchange permit throughout: nothing when a link is open already or the
// connection has ended; else the install when the app is reported missing, the link, and the
// Wi-Fi tasks of that link. Runs as a task the phone's vanish clean-up aborts; nothing is
// reported for a phone that went away meanwhile.
awaitable<void> companion_auto_setup(std::string udid, std::string ios_version, std::string device_model,
                                     std::shared_ptr<DeviceSlot> slot, std::shared_ptr<DeviceRegistry> registry,
                                     core::FrameSender sender, std::string backend_base_url, std::string token,
                                     companion_setup_ops ops);

}  // namespace zavrik_agent::ws_server
