// Tests: "run_test", on the host or, for the on-phone codes, in the companion app.

#include "core/task.hpp"
#include "tests/runner.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/phone_tasks/on_phone_tests.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server::commands {
namespace {

awaitable<void> host_test_task(dashboard_connection conn, std::string udid, std::string test_code) {
  co_await tests::run_host_test(udid, test_code, conn.sender, conn.tools());
}

awaitable<void> run_test(const context& ctx, const json& frame) {
  std::string udid = text_field(frame, "udid");
  std::string test_code = text_field(frame, "test_code");
  std::uint32_t timeout = u32_field(frame, "timeout").value_or(DEFAULT_TEST_TIMEOUT);
  auto position = u32_field(frame, "position");
  auto total = u32_field(frame, "total");
  if (udid.empty() || test_code.empty()) {
    co_await ctx.send(error_frame("run_test richiede 'udid' e 'test_code'"));
    co_return;
  }
  co_await ctx.send(test_started_frame(udid, test_code));
  if (is_companion_test(test_code)) {
    auto slot = co_await get_or_create_device_slot(*ctx.conn.registry, udid);
    companion_test_request request{std::move(udid), std::move(test_code), timeout, position, total};
    // Recorded as the phone's newest test before the next frame is read.
    co_await start_companion_test(ctx.conn, std::move(slot), std::move(request));
    co_return;
  }
  // timeout, position and total are the on-phone tests' only.
  core::spawn(ctx.conn.executor(), host_test_task(ctx.conn, std::move(udid), std::move(test_code)), "host_test_task");
}

constexpr command rows[] = {
    {"run_test", run_test},
};

}  // namespace

std::span<const command> test_commands() { return rows; }

}  // namespace zavrik_agent::ws_server::commands
