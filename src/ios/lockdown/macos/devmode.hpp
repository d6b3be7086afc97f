#pragma once
// Switching developer mode on: ask the phone with idevicedevmodectl, watch the state through
// go-ios, and send the confirmation once the phone reports it off.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::lockdown::macos {

// What the user is told when a phone's developer mode is off and must be switched on by hand.
inline constexpr std::string_view DEV_MODE_OFF_TEXT =
    "Modalità Sviluppatore non attiva su questo iPhone — Impostazioni → Privacy e sicurezza → Modalità "
    "sviluppatore → Attiva → riavvia il device, poi ricollega il cavo USB.";

inline constexpr int DEV_MODE_POLLS = 30;
inline constexpr int DEV_MODE_CONFIRMS = 5;

struct dev_mode_timing {
  // The enable command's bound; when it elapses the command is left running.
  std::chrono::milliseconds enable_limit{180000};
  std::chrono::milliseconds poll_interval{3000};
  std::chrono::milliseconds after_confirm{2000};
  // Each confirm command's bound; when it elapses the command is ended and the steps go on.
  std::chrono::milliseconds confirm_limit{30000};
};

// The enable commands still running, one per phone. An enable left running past its bound
// (a phone waiting for its passcode) would otherwise be joined by another process at every
// click; a new enable of that phone waits on the one already running instead. The agent has
// one; a test makes its own. Copies share the same table.
class dev_mode_enables {
 public:
  dev_mode_enables();
  static dev_mode_enables& shared();
  // How many phones have an enable command still running.
  std::size_t running() const;

  struct table;

 private:
  friend awaitable<bool> enable_developer_mode(const std::string&, tool_runner&, dev_mode_timing, dev_mode_enables&);
  std::shared_ptr<table> table_;
};

// True exactly when a developer-mode query answered true during the run. Never fails; only a
// missing idevicedevmodectl ends it early.
awaitable<bool> enable_developer_mode(const std::string& udid, tool_runner& tools,
                                      dev_mode_timing timing = {},
                                      dev_mode_enables& enables = dev_mode_enables::shared());

}  // namespace zavrik_agent::ios::lockdown::macos
