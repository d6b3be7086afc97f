#pragma once
// The writer task of a dashboard connection. Private to the ws_server sources, as ws_stream.hpp is.

#include <chrono>
#include <memory>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "ws_server/ws_stream.hpp"

namespace zavrik_agent::ws_server {

// Writes the connection's frames in queue order, then a Close frame. A dashboard whose queue has
// stayed full for `slow_consumer_bound` is taken for gone: its channel and socket are closed.
awaitable<void> writer_task(core::frame_receiver frames, std::shared_ptr<ws_stream> ws,
                            std::chrono::milliseconds slow_consumer_bound = std::chrono::seconds(30));

}  // namespace zavrik_agent::ws_server
