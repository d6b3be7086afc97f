#pragma once
// The user's keychain, as far as the agent uses it: one generic-password item per Wi-Fi
// network under the agent's own service, written when the dashboard chooses a network and
// read back when a phone is to join it.
//
// The password only ever passes through memory here: never a command line, a file or a log.

#include <optional>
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

  // Whether this store reads passwords itself. A system without a keychain says no, and the
  // lookup then asks the `security` command, as a host that provides one (a test's stand-in)
  // expects.
  virtual bool reads_passwords() const = 0;

  // The password of the item (service, account) as stored, read in this process and never by
  // asking the user: an item the agent stored is readable by it without a prompt, and one it
  // could only read by asking counts as absent. None as well when there is no such item or
  // the keychain cannot be read. Blocks: call it on the blocking pool.
  virtual std::optional<std::string> find_generic_password(const std::string& service,
                                                           const std::string& account) = 0;
};

// The platform's keychain: the Security framework on macOS. Elsewhere there is none, and
// every store fails saying so.
keychain_store& system_keychain_store();

}  // namespace zavrik_agent::host_wifi::macos
