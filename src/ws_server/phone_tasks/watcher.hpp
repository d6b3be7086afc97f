#pragma once
// Each authenticated connection's device watcher: the tools set-up, then a loop that lists the
// phones every few seconds, announces those that came and went, starts pairing or the
// companion set-up for new ones, and tidies the slot of a phone that went away.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/setup/setup.hpp"
#include "ws_server/phone_tasks/auto_pairing.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

using ios::lockdown::macos::DeviceInfo;

inline constexpr std::chrono::seconds HOTPLUG_INTERVAL{5};

// What the watcher reaches beyond its arguments. Empty functions mean the real ones: the
// device listing, and the pairing and companion set-up tasks spawned detached.
struct watcher_env {
  ios::setup::setup_env setup = ios::setup::setup_env::real();
  std::chrono::steady_clock::duration hotplug_interval = HOTPLUG_INTERVAL;
  // The listing stops before its next phone once `stop` says so (the connection has ended).
  std::function<awaitable<std::vector<DeviceInfo>>(std::function<bool()> stop)> list_devices;
  std::function<void(const std::string& udid)> start_pairing;
  // Started with the phone's udid, os_version (as ios_version) and model (as device_model).
  std::function<void(const DeviceInfo& device)> start_companion_setup;
  // What the real pairing and companion set-up tasks are started with.
  pairing_env pairing;
};

// The connection's tools set-up and then its hotplug loop; ends with the loop.
awaitable<void> tools_setup_task(std::string token, core::FrameSender sender, std::shared_ptr<DeviceRegistry> registry,
                                 std::string backend_base_url, watcher_env env = {});

// Returns after the first pause at whose end the connection is found closed.
awaitable<void> hotplug_loop(std::string token, core::FrameSender sender, std::shared_ptr<DeviceRegistry> registry,
                             std::string backend_base_url, watcher_env env = {});

// One watcher, of the connection `watcher`, no longer sees the phone. The last watcher to let
// go tidies its slot; before that, only the on-phone test its own dashboard started is aborted.
awaitable<void> let_go_of_phone(DeviceRegistry& registry, const std::string& udid,
                                core::FrameSender::connection_key watcher);

// The clean-up of a phone that vanished: its presence epoch raised, its running on-phone test
// or install and its companion set-ups aborted, its link closed, its iproxy killed and reaped.
// Each field under its own lock; the slot and its port stay. Nothing happens for a UDID
// without a slot (none is created).
awaitable<void> tidy_vanished_slot(DeviceRegistry& registry, const std::string& udid);

// The existing slot of `udid`, or null; never creates one.
awaitable<std::shared_ptr<DeviceSlot>> find_slot(DeviceRegistry& registry, const std::string& udid);

}  // namespace zavrik_agent::ws_server
