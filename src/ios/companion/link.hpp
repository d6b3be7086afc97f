#pragma once
// Opening a phone's companion link: launch the app with go-ios, forward a local port to the
// phone's 7654 with iproxy, and connect to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/outcome.hpp"
#include "core/process.hpp"
#include "core/semaphore.hpp"
#include "ios/companion/client.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::companion {

inline constexpr int CONNECT_ATTEMPTS = 5;

struct connect_timing {
  std::chrono::milliseconds after_launch{2000};     // the app's start-up
  std::chrono::milliseconds after_iproxy{800};      // iproxy's listener
  std::chrono::milliseconds between_attempts{600};  // between refused connects
};

// The parts of a phone's slot the link works on, each under its own lock; none is held
// while another is taken.
struct link_slot {
  core::async_mutex<std::unique_ptr<core::running_program>>& iproxy;
  core::async_mutex<std::optional<CompanionClient>>& companion;
  core::async_mutex<std::uint64_t>& generation;
  std::optional<std::uint16_t> local_port;
  // Raised each time the phone goes away; with `epoch`, its value when this opening began.
  // Once it has moved, nothing is stored: the iproxy child is ended and the link closed.
  const std::atomic<std::uint64_t>* presence = nullptr;
  std::uint64_t epoch = 0;

  bool phone_gone() const { return presence && presence->load() != epoch; }
};

// The failure of an opening whose phone went away meanwhile; callers report nothing for it.
inline constexpr std::string_view PHONE_GONE_TEXT = "il device è stato scollegato durante il collegamento";

// Ends the old iproxy, launches the app, starts iproxy, connects (5 attempts), stores the new
// client and raises the generation, which it returns. On failure the slot keeps no iproxy
// child started here, and its old client, if any, stays. The caller holds the exchange permit.
// An aborted opening ends the app launch it waits for.
awaitable<core::outcome<std::uint64_t>> companion_connect(const std::string& udid, link_slot slot,
                                                          tool_runner& tools,
                                                          connect_timing timing = {});

}  // namespace zavrik_agent::ios::companion
