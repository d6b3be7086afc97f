#pragma once
// The companion install from a backend grant, as "install_app" and the device watcher's
// companion set-up start it: grant, checked download, then the install task, whose abort
// handle goes into the phone's slot so that unplugging the phone stops it.

#include <cstdint>
#include <memory>
#include <string>

#include "companion_grant/grant.hpp"
#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/outcome.hpp"
#include "ios/tool_runner.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

// What a test may hand an install in place of the real limit and tools.
struct install_settings {
  std::uint64_t max_ipa_bytes = companion_grant::MAX_IPA_BYTES;
  ios::tool_runner* tools = nullptr;  // null: the real tools
};

// Sends "install_started", then asks the backend for a grant, downloads its package into the
// support folder and runs the install task, waiting for it. The install task sends the
// progress and the one "install_result"; a failure before it (grant, UDID check, download)
// sends nothing more and is only returned. The caller holds the phone's exchange permit.
awaitable<core::outcome<void>> install_companion(std::string udid, std::string bundle_id, std::string ios_version,
                                                 std::string device_model, std::string backend_base_url,
                                                 std::string token, std::shared_ptr<DeviceSlot> slot,
                                                 core::FrameSender sender, install_settings settings = {});

// Offers one "install_progress" frame; dropped when the queue is full or closed.
void send_install_progress(const std::string& udid, const core::FrameSender& sender, float progress);

// The install task: ideviceinstaller on the verified package at `ipa_path` with its progress
// streamed, the grant completed at the backend (its outcome ignored), the package removed,
// then one "install_result". Yields the tool's log, or the failure that frame carried.
// Aborted, it ends the tool and removes the package.
awaitable<core::outcome<std::string>> install_ipa(std::string udid, std::string ipa_path, std::string backend_base_url,
                                                  std::string token, std::string grant_id, std::string bundle_id,
                                                  core::FrameSender sender,
                                                  ios::tool_runner& tools = ios::process_tool_runner());

// The "install_app" task: the install under the phone's exchange permit, a failure reported
// as "install_error" with the failure's text.
awaitable<void> install_app_task(std::string udid, std::string bundle_id, std::string ios_version,
                                 std::string device_model, std::string token, std::shared_ptr<DeviceSlot> slot,
                                 core::FrameSender sender, std::string backend_base_url,
                                 install_settings settings = {});

}  // namespace zavrik_agent::ws_server
