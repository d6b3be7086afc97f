// Devices: the listing, and what an authenticated connection starts for its phones.

#include "core/task.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/protocol.hpp"
#include "ws_server/phone_tasks/watcher.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

awaitable<void> list_devices(const context& ctx, const json&) {
  auto devices = co_await list_devices(ctx.conn);
  co_await ctx.send(devices_frame(devices));
}

constexpr command rows[] = {
    {"list_devices", list_devices},
};

}  // namespace

std::span<const command> device_commands() { return rows; }

void start_connection_tasks(const context& ctx) {
  if (!ctx.state.device_watcher) return;
  core::spawn(ctx.conn.executor(), tools_setup_task(ctx.conn), "tools_setup_task");
}

}  // namespace zavrik_agent::ws_server::commands
