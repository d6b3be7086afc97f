#pragma once
// The session's commands as a table: each family of commands lists its rows in a file of its
// own (devices, tests, workflows, wifi, install). The session looks a frame's type up in the
// rows, in the order the families are listed, and runs the row's handler inside the session:
// long work is spawned as a detached task that reports through its own FrameSender clone.

#include <span>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/json_text.hpp"
#include "ws_server/server_state.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server::commands {

using core::json;

// What a handler reaches: the server's shared state and the connection, which it hands to the
// tasks it starts.
struct context {
  const server_state& state;
  const dashboard_connection& conn;

  // Queues `frame`, waiting for room; a writer that has ended drops it without a word.
  awaitable<void> send(const json& frame) const;
};

using handler = awaitable<void> (*)(const context&, const json& frame);

struct command {
  std::string_view type;
  handler run;
};

// Each family's rows; a type appears in one row of one family.
std::span<const command> device_commands();    // devices.cpp
std::span<const command> test_commands();      // tests.cpp
std::span<const command> workflow_commands();  // workflows.cpp
std::span<const command> wifi_commands();      // wifi.cpp
std::span<const command> install_commands();   // install.cpp

// The handler of `type`, or null for an unknown type.
handler find_command(std::string_view type);

// Started once a connection has authenticated: its tools set-up and device watcher (devices.cpp).
void start_connection_tasks(const context& ctx);

}  // namespace zavrik_agent::ws_server::commands
