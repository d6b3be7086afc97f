#include "ws_server/services.hpp"

#include "core/folders.hpp"
#include "ios/lockdown/macos/listing.hpp"
#include "ios/tools.hpp"

namespace zavrik_agent::ws_server {

agent_services::agent_services(ios::tool_runner& device_tools, host_wifi::macos::keychain_store& keychain,
                               std::filesystem::path home, bool tools_dir_present)
    : tools(device_tools),
      keychain(keychain),
      home(std::move(home)),
      tools_dir_present(tools_dir_present) {}

std::shared_ptr<agent_services> agent_services::real() {
  return std::make_shared<agent_services>(ios::process_tool_runner(), host_wifi::macos::system_keychain_store(),
                                          core::home_folder(), ios::tools_dir_present());
}

host_wifi::host_env agent_services::host() const {
  return host_wifi::host_env{host_commands(), home, keychain, timing.password_limit};
}

ios::setup::setup_env agent_services::setup() const {
  return ios::setup::setup_env{host_commands(), tools_dir_present};
}

awaitable<std::vector<DeviceInfo>> list_devices(const dashboard_connection& conn, std::function<bool()> stop,
                                                listing_age age) {
  // Whoever asks while a listing runs joins it (the registry's shared_listing); a new one runs
  // the services' listing.
  auto run = [services = conn.services](std::function<bool()> stop) -> awaitable<std::vector<DeviceInfo>> {
    if (services->seams.list_devices) return services->seams.list_devices(std::move(stop));
    return ios::lockdown::macos::list_ios_devices(services->tools, std::move(stop));
  };
  co_return co_await conn.registry->listing.list(std::move(run), std::move(stop), age);
}

}  // namespace zavrik_agent::ws_server
