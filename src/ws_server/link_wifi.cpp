#include "ws_server/link_wifi.hpp"

#include "core/task.hpp"
#include "ws_server/wifi_handover.hpp"

namespace zavrik_agent::ws_server {

void start_link_wifi_tasks(asio::any_io_executor ex, link_opener opener, const std::string& udid,
                           std::shared_ptr<DeviceSlot> slot, core::FrameSender sender, std::uint64_t generation) {
  if (opener == link_opener::on_phone_test) {
    core::spawn(ex, test_link_ensure_wifi(udid, slot, sender), "test_link_ensure_wifi");
    core::spawn(ex, test_link_wifi_watch(udid, std::move(slot), std::move(sender), generation),
                "test_link_wifi_watch");
  } else {
    core::spawn(ex, auto_link_ensure_wifi(udid, slot, sender), "auto_link_ensure_wifi");
    core::spawn(ex, auto_link_wifi_watch(udid, std::move(slot), std::move(sender), generation),
                "auto_link_wifi_watch");
  }
}

}  // namespace zavrik_agent::ws_server
