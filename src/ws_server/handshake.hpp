#pragma once
// The opening handshake of a dashboard connection. Private to the ws_server sources, as
// ws_stream.hpp is.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/outcome.hpp"
#include "ws_server/ws_stream.hpp"

namespace zavrik_agent::ws_server {

// What a dashboard may send: messages of at most 64 MiB, each frame of at most 16 MiB.
inline constexpr std::uint64_t MAX_MESSAGE_BYTES = 64u << 20;
inline constexpr std::uint64_t MAX_FRAME_BYTES = 16u << 20;

// The server side of the opening handshake with the origin rule. A rejected origin gets the
// 403 response and fails with "HTTP error: 403 Forbidden". The upgrade request must arrive
// whole within `request_deadline`, so that idle connections cannot hold descriptors for ever.
awaitable<core::outcome<std::shared_ptr<ws_stream>>> accept_ws_handshake(
    tcp::socket socket, const std::vector<std::string>& allowed_origins,
    std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(30));

}  // namespace zavrik_agent::ws_server
