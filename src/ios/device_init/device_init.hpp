#pragma once
// Initialising and erasing a phone with go-ios: activation, skipping every set-up screen,
// joining the host's Wi-Fi network, and the factory reset.

#include <functional>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/outcome.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::device_init {

// The network to join after the set-up screens, as the host knows it.
struct wifi_credentials {
  std::string ssid;
  std::string password;
};

// Told each step as it starts: (step, message).
using init_progress = std::function<void(const std::string& step, const std::string& message)>;

// Activates the phone and skips its set-up screens, then joins `network` when given. The
// join's outcome never changes the result. Failures are Italian texts for the user.
awaitable<core::outcome<void>> initialize_with_go_ios(tool_runner& tools, std::string udid,
                                                      std::optional<wifi_credentials> network,
                                                      init_progress progress);

// Factory-resets the phone.
awaitable<core::outcome<void>> erase_with_go_ios(tool_runner& tools, std::string udid);

}  // namespace zavrik_agent::ios::device_init
