#pragma once
// Keeps go-ios's userspace tunnel running for the life of the process; iOS 17+ phones need it
// for the battery registry and the other go-ios services.

#include <chrono>

#include "core/asio.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent {

inline constexpr std::chrono::seconds TUNNEL_RESTART_DELAY{2};

// Restarts the tunnel `restart_delay` after each exit, without limit; ends for good when
// go-ios cannot be started. The delay is a parameter only so that tests need not wait.
//
// The tunnel runs in the support folder under HOME (created when missing): go-ios writes its
// selfIdentity.plist into its working folder, and the agent's own, "/" under launchd, is not
// writable. When that folder cannot be made, the tunnel runs in the agent's folder.
awaitable<void> tunnel_supervisor(ios::tool_runner& tools,
                                  std::chrono::steady_clock::duration restart_delay = TUNNEL_RESTART_DELAY);

}  // namespace zavrik_agent
