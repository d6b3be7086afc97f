#include "ws_server/commands/command.hpp"

#include <array>

#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server::commands {

awaitable<void> context::send(const json& frame) const { co_await queue_frame(conn.sender, frame); }

namespace {

awaitable<void> ping(const context& ctx, const json&) {
  // The same reply every time: its text is made once.
  static const std::string pong = core::to_json_text(pong_frame());
  (void)co_await ctx.conn.sender.send(pong);
}

// The session's own row: it answers "ping" itself.
constexpr command session_rows[] = {{"ping", ping}};

}  // namespace

handler find_command(std::string_view type) {
  const std::array<std::span<const command>, 6> families = {
      device_commands(), test_commands(), workflow_commands(), wifi_commands(), std::span(session_rows),
      install_commands()};
  for (auto family : families) {
    for (const auto& row : family) {
      if (row.type == type) return row.run;
    }
  }
  return nullptr;
}

}  // namespace zavrik_agent::ws_server::commands
