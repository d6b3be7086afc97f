#pragma once
// New phones: automatic pairing with the trust dialog streamed to the dashboard, and the
// companion set-up (install when missing, link, Wi-Fi hand-over) of a paired phone.

#include <memory>
#include <string>

#include "core/asio.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// The companion app's install for the phone `udid`, as the set-up asks for it.
install_request companion_install_request(std::string udid, std::string ios_version, std::string device_model);

// Pairs until paired (then runs the companion set-up), until the last counted failure, or
// until its connection is found closed at the start of an attempt.
awaitable<void> auto_pair_device(dashboard_connection conn, std::string udid);

// The slot of the phone, then `companion_auto_setup` with it.
awaitable<void> companion_auto_setup_task(dashboard_connection conn, install_request companion);

// Holds the phone's exchange permit throughout: nothing when a link is open already or the
// connection has ended; else the install when the app is reported missing, the link, and the
// Wi-Fi tasks of that link. Runs as a task the phone's vanish clean-up aborts; nothing is
// reported for a phone that went away meanwhile.
awaitable<void> companion_auto_setup(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                     install_request companion);

}  // namespace zavrik_agent::ws_server
