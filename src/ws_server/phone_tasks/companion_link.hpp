#pragma once
// The dashboard-facing half of the companion link: connecting a phone's slot, the test
// exchange with its progress frames, and the two Wi-Fi operations with their frames. Each one
// that talks to the app takes the held phone: only its holder may.

#include <cstdint>
#include <optional>
#include <string>

#include "core/frame_channel.hpp"
#include "core/outcome.hpp"
#include "ios/companion/exchange.hpp"
#include "ios/companion/link.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ios/tool_runner.hpp"
#include "ws_server/held_phone.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

using ios::companion::CompanionTestOutcome;
using ios::companion::PHONE_GONE_TEXT;

// Opens the slot's link (see ios::companion::companion_connect); the new generation on success.
// The caller holds the slot's exchange permit. `presence` is the slot's presence epoch when the
// caller's work for the phone began: once the phone has gone since, nothing is stored and the
// opening fails with PHONE_GONE_TEXT, which the caller does not report.
awaitable<core::outcome<std::uint64_t>> connect_slot_link(const std::string& udid, DeviceSlot& slot,
                                                          std::uint64_t presence, ios::tool_runner& tools,
                                                          ios::companion::connect_timing timing);

// The same for the holder of the phone, with the services' tools and timing (or a test's
// stand-in), and the presence read when its task started.
awaitable<core::outcome<std::uint64_t>> open_companion_link(const held_phone& held);

// Whether the companion app is on the phone: yes, no, or none when ideviceinstaller cannot tell.
awaitable<std::optional<bool>> companion_installed(const agent_services& services, const std::string& udid);

// Runs one on-phone test on the locked link; each "test_progress" of the app is offered as a
// frame with the requested code, and dropped when the queue is full.
awaitable<core::outcome<CompanionTestOutcome>> relay_test_exchange(const held_phone& held, link_lock& link,
                                                                 const std::string& test_code, std::uint32_t timeout,
                                                                 std::optional<std::uint32_t> position,
                                                                 std::optional<std::uint32_t> total);

// Hands the network to the app. A failure or a refusal is posted as "wifi_error"; without a
// link nothing is sent. The client stays in the slot.
awaitable<void> companion_apply_wifi(const held_phone& held, const std::string& ssid, const std::string& password);

// Asks the app whether the phone is on Wi-Fi and posts "wifi_status" (false after any error).
// Without a link: false and nothing sent.
awaitable<bool> companion_wifi_status(const held_phone& held);

}  // namespace zavrik_agent::ws_server
