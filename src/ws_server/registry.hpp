#pragma once
// The per-server registry of phones. Its slots (companion link, iproxy, per-phone permit)
// arrive with the companion features; for now it is the one shared object sessions hold.

#include <cstdint>

namespace zavrik_agent::ws_server {

inline constexpr std::uint16_t COMPANION_PORT = 7654;

struct DeviceRegistry {
  std::uint16_t next_port = COMPANION_PORT;
};

}  // namespace zavrik_agent::ws_server
