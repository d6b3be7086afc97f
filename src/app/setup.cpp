#include "app/setup.hpp"

#include "app/config.hpp"
#include "app/log_target.hpp"
#include "app/tunnel_supervisor.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/task.hpp"
#include "ios/tool_runner.hpp"
#include "ios/tools.hpp"
#include "ws_server/server.hpp"

namespace zavrik_agent {
namespace {

awaitable<void> ws_server_task(AgentConfig config) {
  auto served = co_await ws_server::run_ws_server(std::move(config));
  if (!served) core::logger(zavrik_agent::LOG_TARGET).error("WebSocket server error: {}", served.error());
}

}  // namespace

core::outcome<void> app_setup(shell::app_handle& app, std::string jwt_secret, asio::any_io_executor runtime) {
  std::optional<std::filesystem::path> tools;
  if (app.resource_dir()) tools = *app.resource_dir() / "bin";
  ios::set_bin_dir(std::move(tools));

  AgentConfig config;
  config.jwt_secret = std::move(jwt_secret);
  config.backend_base_url = choose_backend_base_url(core::env_text("BACKEND_BASE_URL"));

  core::spawn(runtime, tunnel_supervisor(ios::process_tool_runner()), "tunnel_supervisor");

  config.allowed_origins = build_allowed_origins(core::env_text("AGENT_ALLOWED_ORIGINS"));
  config.upgrade_deadline = choose_upgrade_deadline(core::env_text(TEST_UPGRADE_DEADLINE_ENV));
  config.slow_consumer_bound = choose_slow_consumer_bound(core::env_text(TEST_SLOW_CONSUMER_ENV));
  config.shared_listings = choose_shared_listings(core::env_text(TEST_SEPARATE_LISTINGS_ENV));
  core::spawn(runtime, ws_server_task(std::move(config)), "ws_server");

  core::logger(zavrik_agent::LOG_TARGET).info("Zavrik Agent avviato — WS porta {}", WS_PORT);
  return {};
}

}  // namespace zavrik_agent
