// Device workflows: initialise, erase and developer mode, each a detached task.

#include "core/task.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/commands/stand_in.hpp"
#include "ws_server/protocol.hpp"
#include "ws_server/workflows.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

// The udid check these rows share; false after the refusal was sent.
awaitable<bool> require_udid(const context& ctx, const json& frame, std::string_view type) {
  if (!text_field(frame, "udid").empty()) co_return true;
  co_await ctx.send(error_frame(std::string(type) + " richiede 'udid'"));
  co_return false;
}

awaitable<void> initialize_device(const context& ctx, const json& frame) {
  if (!co_await require_udid(ctx, frame, "initialize_device")) co_return;
  co_await not_yet_available(ctx, "initialize_device");
}

awaitable<void> erase_device(const context& ctx, const json& frame) {
  if (!co_await require_udid(ctx, frame, "erase_device")) co_return;
  co_await not_yet_available(ctx, "erase_device");
}

awaitable<void> enable_dev_mode(const context& ctx, const json& frame) {
  if (!co_await require_udid(ctx, frame, "enable_dev_mode")) co_return;
  std::string udid = text_field(frame, "udid");
  // Queued before the task starts, so it precedes every frame of the task.
  co_await ctx.send(dev_mode_progress_frame(
      udid, "Modalità Sviluppatore in attivazione — il device si riavvierà. Lascia il cavo collegato…"));
  core::spawn(co_await asio::this_coro::executor,
              enable_dev_mode_task(std::move(udid), ctx.sender, *ctx.state.tools, ctx.state.timing.dev_mode),
              "enable_dev_mode_task");
}

constexpr command rows[] = {
    {"initialize_device", initialize_device},
    {"erase_device", erase_device},
    {"enable_dev_mode", enable_dev_mode},
};

}  // namespace

std::span<const command> workflow_commands() { return rows; }

}  // namespace zavrik_agent::ws_server::commands
