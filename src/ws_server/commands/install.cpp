// The companion install from a backend grant: "install_app".

#include "ws_server/commands/command.hpp"
#include "ws_server/commands/stand_in.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

awaitable<void> install_app(const context& ctx, const json& frame) {
  std::string device_udid = text_field(frame, "device_udid");
  if (device_udid.empty() || text_field(frame, "master_uuid").empty() || text_field(frame, "bundle_id").empty() ||
      text_field(frame, "certificate").empty()) {
    co_await ctx.send(install_error_frame(
        device_udid, "install_app requires 'device_udid', 'master_uuid', 'bundle_id', and 'certificate'"));
    co_return;
  }
  co_await not_yet_available(ctx, "install_app");
}

constexpr command rows[] = {
    {"install_app", install_app},
};

}  // namespace

std::span<const command> install_commands() { return rows; }

}  // namespace zavrik_agent::ws_server::commands
