#pragma once
// The user's keychain, as far as the agent writes it: one generic-password item per Wi-Fi
// network under the agent's own service.
//
// The password only ever passes through memory here: never a command line, a file or a log.

#include <string>

#include "core/outcome.hpp"

namespace zavrik_agent::host_wifi::macos {

inline constexpr const char* wifi_keychain_service = "QXDiagnosticAgentWifi";

class keychain_store {
 public:
  virtual ~keychain_store() = default;
  // Adds the generic-password item (service, account) to the default keychain, or replaces
  // the password of the one that exists. Blocks: call it on the blocking pool. The failure
  // is a text for the log, never carrying the password.
  virtual core::outcome<void> store_generic_password(const std::string& service, const std::string& account,
                                                     const std::string& password) = 0;
};

// The platform's keychain: the Security framework on macOS. Elsewhere there is none, and
// every store fails saying so.
keychain_store& system_keychain_store();

}  // namespace zavrik_agent::host_wifi::macos
