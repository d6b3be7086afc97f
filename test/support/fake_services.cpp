#include "support/fake_services.hpp"

#include "support/fake_keychain_store.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::test_support {
namespace {

// The fakes first, so that they are made before the services that refer to them, and
// destroyed after.
struct owned_services {
  owned_services(ios::tool_runner& tools, bool tools_dir_present)
      : home("zavrik-home"), services(tools, keychain, home.path(), tools_dir_present) {}
  fake_keychain_store keychain;
  temp_dir home;
  ws_server::agent_services services;
};

}  // namespace

std::shared_ptr<ws_server::agent_services> fake_services(ios::tool_runner& tools, bool tools_dir_present) {
  auto owned = std::make_shared<owned_services>(tools, tools_dir_present);
  return std::shared_ptr<ws_server::agent_services>(owned, &owned->services);
}

ws_server::dashboard_connection connection(core::FrameSender sender, std::shared_ptr<ws_server::DeviceRegistry> registry,
                                           std::shared_ptr<const ws_server::agent_services> services,
                                           std::string backend_base_url, std::string token) {
  return ws_server::dashboard_connection{std::move(sender), std::move(registry), std::move(backend_base_url),
                                         std::move(token), std::move(services)};
}

}  // namespace zavrik_agent::test_support
