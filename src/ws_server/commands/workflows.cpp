// Device workflows: initialise, erase and developer mode, each a detached task.

#include "core/task.hpp"
#include "host_wifi/host_wifi.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/phone_tasks/workflows.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

// The udid check these rows share; false after the refusal was sent.
awaitable<bool> require_udid(const context& ctx, const json& frame, std::string_view type) {
  if (!text_field(frame, "udid").empty()) co_return true;
  co_await ctx.send(error_frame(std::string(type) + " richiede 'udid'"));
  co_return false;
}

// The host's Wi-Fi network as the phone should join it after its set-up screens.
awaitable<std::optional<ios::device_init::wifi_credentials>> host_network_to_join(const context& ctx) {
  auto network = co_await host_wifi::current_host_network(ctx.conn.services->host());
  if (!network) co_return std::nullopt;
  co_return ios::device_init::wifi_credentials{std::move(network->ssid), std::move(network->password)};
}

awaitable<void> initialize_device(const context& ctx, const json& frame) {
  if (!co_await require_udid(ctx, frame, "initialize_device")) co_return;
  // The host's network is read before the task starts, inside the session.
  auto network = co_await host_network_to_join(ctx);
  core::spawn(ctx.conn.executor(), initialize_device_task(ctx.conn, text_field(frame, "udid"), std::move(network)),
              "initialize_device_task");
}

awaitable<void> erase_device(const context& ctx, const json& frame) {
  if (!co_await require_udid(ctx, frame, "erase_device")) co_return;
  std::string udid = text_field(frame, "udid");
  co_await ctx.send(device_erase_progress_frame(udid, "Reset in corso — non scollegare il cavo USB..."));
  core::spawn(ctx.conn.executor(), erase_device_task(ctx.conn, std::move(udid)), "erase_device_task");
}

awaitable<void> enable_dev_mode(const context& ctx, const json& frame) {
  if (!co_await require_udid(ctx, frame, "enable_dev_mode")) co_return;
  std::string udid = text_field(frame, "udid");
  // Queued before the task starts, so it precedes every frame of the task.
  co_await ctx.send(dev_mode_progress_frame(udid, DEV_MODE_ENABLING_TEXT));
  core::spawn(ctx.conn.executor(), enable_dev_mode_task(ctx.conn, std::move(udid)), "enable_dev_mode_task");
}

constexpr command rows[] = {
    {"initialize_device", initialize_device},
    {"erase_device", erase_device},
    {"enable_dev_mode", enable_dev_mode},
};

}  // namespace

std::span<const command> workflow_commands() { return rows; }

}  // namespace zavrik_agent::ws_server::commands
