// Devices: the listing, and what an authenticated connection starts for its phones.

#include "core/task.hpp"
#include "ios/lockdown/macos/listing.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/protocol.hpp"
#include "ws_server/watcher.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

awaitable<void> list_devices(const context& ctx, const json&) {
  auto devices = co_await ios::lockdown::macos::list_ios_devices(*ctx.state.tools);
  co_await ctx.send(devices_frame(devices));
}

constexpr command rows[] = {
    {"list_devices", list_devices},
};

}  // namespace

std::span<const command> device_commands() { return rows; }

void start_connection_tasks(const context& ctx) {
  if (!ctx.state.device_watcher) return;
  watcher_env env;
  env.setup.tools = ctx.state.tools;
  env.pairing.tools = ctx.state.tools;
  env.pairing.companion = companion_setup_ops::real(*ctx.state.tools);
  core::spawn(ctx.state.registry->executor,
              tools_setup_task(ctx.token, ctx.sender, ctx.state.registry, ctx.state.backend_base_url, std::move(env)),
              "tools_setup_task");
}

}  // namespace zavrik_agent::ws_server::commands
