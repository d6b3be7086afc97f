// The companion install from a backend grant: "install_app".

#include "core/task.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/phone_tasks/companion_install.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

awaitable<void> install_app(const context& ctx, const json& frame) {
  std::string device_udid = text_field(frame, "device_udid");
  std::string bundle_id = text_field(frame, "bundle_id");
  // master_uuid and certificate are required, and have no other use.
  if (device_udid.empty() || text_field(frame, "master_uuid").empty() || bundle_id.empty() ||
      text_field(frame, "certificate").empty()) {
    co_await ctx.send(install_error_frame(
        device_udid, "install_app requires 'device_udid', 'master_uuid', 'bundle_id', and 'certificate'"));
    co_return;
  }
  // The grant request names the phone's version and model when the phone is listed.
  std::string ios_version, device_model;
  for (const auto& d : co_await list_devices(ctx.conn)) {
    if (d.udid == device_udid) {
      ios_version = d.os_version;
      device_model = d.model;
      break;
    }
  }
  auto slot = co_await get_or_create_device_slot(*ctx.conn.registry, device_udid);
  install_request request{device_udid, std::move(bundle_id), std::move(ios_version), std::move(device_model)};
  // Recorded in the slot, so that a phone that goes from here on takes its install with it.
  co_await start_install_app_task(ctx.conn, std::move(slot), std::move(request));
}

constexpr command rows[] = {
    {"install_app", install_app},
};

}  // namespace

std::span<const command> install_commands() { return rows; }

}  // namespace zavrik_agent::ws_server::commands
