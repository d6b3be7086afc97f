#include "ws_server/link_wifi.hpp"

namespace zavrik_agent::ws_server {

void start_link_wifi_tasks(asio::any_io_executor, const std::string&, std::shared_ptr<DeviceSlot>, core::FrameSender,
                           std::uint64_t) {
  // The Wi-Fi hand-over spawns test_link_ensure_wifi and test_link_wifi_watch here.
}

}  // namespace zavrik_agent::ws_server
