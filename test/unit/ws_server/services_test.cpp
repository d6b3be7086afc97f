// The real services: the host's commands come from PATH only, never from the tools folder that
// the device tools may come from.
#include "ws_server/services.hpp"

#include <gtest/gtest.h>

namespace zavrik_agent::ws_server {
namespace {

TEST(agent_services, the_real_ones_run_device_tools_and_host_commands_through_their_own_runners) {
  auto services = agent_services::real();
  EXPECT_EQ(&services->tools, &ios::process_tool_runner());
  EXPECT_EQ(&services->host_commands(), &ios::path_tool_runner());
  EXPECT_EQ(&services->host().host_commands, &ios::path_tool_runner());
  EXPECT_EQ(&services->setup().host_commands, &ios::path_tool_runner());
  EXPECT_EQ(&services->keychain, &host_wifi::macos::system_keychain_store());
}

}  // namespace
}  // namespace zavrik_agent::ws_server
