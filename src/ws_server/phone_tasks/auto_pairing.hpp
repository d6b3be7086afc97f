#pragma once
// New phones: automatic pairing with the trust dialog streamed to the dashboard, followed by
// the companion set-up of the paired phone.

#include <memory>
#include <string>

#include "core/asio.hpp"
#include "ws_server/phone_tasks/companion_setup.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// Pairs until paired (then runs the companion set-up), until the last counted failure, or
// until its connection is found closed at the start of an attempt.
awaitable<void> auto_pair_device(dashboard_connection conn, std::string udid);

}  // namespace zavrik_agent::ws_server
