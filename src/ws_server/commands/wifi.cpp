// Wi-Fi: a phone's hand-over, and the host's known networks.

#include "host_wifi/host_wifi.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/commands/stand_in.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

awaitable<void> connect_wifi(const context& ctx, const json& frame) {
  if (text_field(frame, "udid").empty()) {
    co_await ctx.send(error_frame("connect_wifi richiede 'udid'"));
    co_return;
  }
  co_await not_yet_available(ctx, "connect_wifi");
}

// Both run inside the session: the next frame waits for them.
awaitable<void> list_known_networks(const context& ctx, const json&) {
  co_await ctx.send(co_await host_wifi::known_networks_frame());
}

awaitable<void> set_wifi_network(const context& ctx, const json& frame) {
  // No usable name: ignored without a reply. Otherwise no reply either.
  (void)co_await host_wifi::set_wifi_network(frame);
}

constexpr command rows[] = {
    {"connect_wifi", connect_wifi},
    {"list_known_networks", list_known_networks},
    {"set_wifi_network", set_wifi_network},
};

}  // namespace

std::span<const command> wifi_commands() { return rows; }

}  // namespace zavrik_agent::ws_server::commands
