// Wi-Fi: a phone's hand-over, and the host's known networks.

#include "core/task.hpp"
#include "host_wifi/host_wifi.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/protocol.hpp"
#include "ws_server/phone_tasks/wifi_handover.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

awaitable<void> connect_wifi(const context& ctx, const json& frame) {
  std::string udid = text_field(frame, "udid");
  if (udid.empty()) {
    co_await ctx.send(error_frame("connect_wifi richiede 'udid'"));
    co_return;
  }
  core::spawn(ctx.conn.executor(), connect_wifi_task(ctx.conn, std::move(udid)), "connect_wifi_task");
}

// Both run inside the session: the next frame waits for them.
awaitable<void> list_known_networks(const context& ctx, const json&) {
  co_await ctx.send(known_networks_frame(co_await host_wifi::known_networks(ctx.conn.services->host())));
}

awaitable<void> set_wifi_network(const context& ctx, const json& frame) {
  // No usable name: ignored without a reply. Otherwise no reply either, only the hand-over.
  if (!co_await host_wifi::set_wifi_network(frame, ctx.conn.services->host())) co_return;
  core::spawn(ctx.conn.executor(), push_wifi_to_devices(ctx.conn), "push_wifi_to_devices");
}

constexpr command rows[] = {
    {"connect_wifi", connect_wifi},
    {"list_known_networks", list_known_networks},
    {"set_wifi_network", set_wifi_network},
};

}  // namespace

std::span<const command> wifi_commands() { return rows; }

}  // namespace zavrik_agent::ws_server::commands
