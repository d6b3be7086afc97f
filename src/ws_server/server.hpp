#pragma once
// The dashboard endpoint: ws://127.0.0.1:58211.

#include "app/config.hpp"
#include "core/asio.hpp"
#include "core/outcome.hpp"

namespace zavrik_agent::ws_server {

// Listens on 127.0.0.1:WS_PORT and serves one session per connection until accepting fails.
// Fails with the listener's error text when it cannot listen.
awaitable<core::outcome<void>> run_ws_server(AgentConfig config);

}  // namespace zavrik_agent::ws_server
