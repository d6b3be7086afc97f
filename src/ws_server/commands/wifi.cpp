// Wi-Fi: a phone's hand-over, and the host's known networks.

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

awaitable<void> list_known_networks(const context& ctx, const json&) {
  co_await not_yet_available(ctx, "list_known_networks");
}

awaitable<void> set_wifi_network(const context& ctx, const json& frame) {
  // An empty network name is ignored silently.
  if (text_field(frame, "ssid").empty()) co_return;
  co_await not_yet_available(ctx, "set_wifi_network");
}

constexpr command rows[] = {
    {"connect_wifi", connect_wifi},
    {"list_known_networks", list_known_networks},
    {"set_wifi_network", set_wifi_network},
};

}  // namespace

std::span<const command> wifi_commands() { return rows; }

}  // namespace zavrik_agent::ws_server::commands
