#pragma once
// The companion set-up of a paired phone, as the device watcher (or the pairing) starts it:
// the install when the app is reported missing, the link, and the Wi-Fi hand-over of that link.

#include <memory>
#include <string>

#include "core/asio.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// The companion app's install for the phone `udid`, as the set-up asks for it.
install_request companion_install_request(std::string udid, std::string ios_version, std::string device_model);

// The slot of the phone, then `companion_auto_setup` with it.
awaitable<void> companion_auto_setup_task(dashboard_connection conn, install_request companion);

// Holds the phone's exchange permit throughout: nothing when a link is open already or the
// connection has ended; else the install when the app is reported missing, the link, and the
// Wi-Fi tasks of that link. Runs as a task the phone's vanish clean-up aborts; nothing is
// reported for a phone that went away meanwhile.
awaitable<void> companion_auto_setup(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                     install_request companion);

}  // namespace zavrik_agent::ws_server
