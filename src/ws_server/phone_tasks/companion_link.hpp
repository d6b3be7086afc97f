#pragma once
// The dashboard-facing half of the companion link: connecting a phone's slot, the test
// exchange with its progress frames, and the two Wi-Fi operations with their frames.

#include <cstdint>
#include <optional>
#include <string>

#include "core/frame_channel.hpp"
#include "core/outcome.hpp"
#include "ios/companion/exchange.hpp"
#include "ios/companion/link.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ios/tool_runner.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

using ios::companion::CompanionTestOutcome;
using ios::companion::PHONE_GONE_TEXT;

// Opens the slot's link (see ios::companion::companion_connect); the new generation on success.
// The caller holds the slot's exchange permit. `presence` is the slot's presence epoch when the
// caller's work for the phone began: once the phone has gone since, nothing is stored and the
// opening fails with PHONE_GONE_TEXT, which the caller does not report.
awaitable<core::outcome<std::uint64_t>> companion_connect(const std::string& udid, DeviceSlot& slot,
                                                          std::uint64_t presence, ios::tool_runner& tools,
                                                          ios::companion::connect_timing timing);

// The same for a dashboard's task, with the services' tools and timing (or a test's stand-in).
awaitable<core::outcome<std::uint64_t>> connect_companion(const dashboard_connection& conn, const std::string& udid,
                                                          std::shared_ptr<DeviceSlot> slot, std::uint64_t presence);

// Whether the companion app is on the phone: yes, no, or none when ideviceinstaller cannot tell.
awaitable<std::optional<bool>> companion_installed(const dashboard_connection& conn, const std::string& udid);

// Runs one on-phone test; each "test_progress" of the app is offered to `sender` as a frame
// with the requested code, and dropped when the queue is full.
awaitable<core::outcome<CompanionTestOutcome>> run_test_exchange(CompanionClient& client, const std::string& udid,
                                                                 const std::string& test_code, std::uint32_t timeout,
                                                                 std::optional<std::uint32_t> position,
                                                                 std::optional<std::uint32_t> total,
                                                                 const core::FrameSender& sender,
                                                                 ios::companion::exchange_timing timing);

// Hands the network to the app. A failure or a refusal is queued as "wifi_error"; without a
// link nothing is sent. The client stays in the slot. The caller holds the exchange permit.
awaitable<void> companion_apply_wifi(const std::string& udid, const core::FrameSender& sender, companion_cell& companion,
                                     const std::string& ssid, const std::string& password,
                                     ios::companion::exchange_timing timing);

// Asks the app whether the phone is on Wi-Fi and queues "wifi_status" (false after any error).
// Without a link: false and nothing sent. The caller holds the exchange permit.
awaitable<bool> companion_wifi_status(const std::string& udid, const core::FrameSender& sender,
                                      companion_cell& companion, ios::companion::exchange_timing timing);

}  // namespace zavrik_agent::ws_server
