#pragma once
// The companion install from a backend grant, as "install_app" and the device watcher's
// companion set-up start it: grant, checked download, then the install task, whose abort
// handle goes into the phone's slot so that unplugging the phone stops it.

#include <filesystem>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/outcome.hpp"
#include "ws_server/held_phone.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// Sends "install_started", then asks the backend for a grant, downloads its package into the
// support folder and runs the install task, waiting for it. The install task sends the
// progress and the one "install_result"; a failure before it (grant, UDID check, download)
// sends nothing more and is only returned. Only the phone's holder installs.
awaitable<core::outcome<void>> install_companion(const held_phone& held, install_request request);

// Offers one "install_progress" frame; dropped when the queue is full or closed.
void send_install_progress(const std::string& udid, const core::FrameSender& sender, float progress);

// The install task: ideviceinstaller on the verified package at `ipa_path` with its progress
// streamed, the grant completed at the backend (its outcome ignored), the package removed,
// then one "install_result". Yields the tool's log, or the failure that frame carried.
// Aborted, it ends the tool and removes the package. It reports for the phone's holder that
// waits for it, so its frames never wait for room.
awaitable<core::outcome<std::string>> install_ipa(phone_reporter report, install_request request,
                                                  std::string grant_id, std::filesystem::path ipa_path);

// The "install_app" task: the install under the phone's exchange permit, a failure reported
// as "install_error" with the failure's text.
// Started as a phone task that the phone's clean-up aborts, and returns once it is recorded.
awaitable<void> start_install_app_task(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                       install_request request);
// The same, waiting for its end; aborting the wait aborts it.
awaitable<void> install_app_task(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                 install_request request);

}  // namespace zavrik_agent::ws_server
