#include "ws_server/registry.hpp"

#include <algorithm>
#include <limits>

namespace zavrik_agent::ws_server {

awaitable<std::shared_ptr<DeviceSlot>> get_or_create_device_slot(DeviceRegistry& registry, const std::string& udid) {
  auto slots = co_await registry.slots.lock();
  if (auto it = slots->find(udid); it != slots->end()) co_return it->second;
  std::optional<std::uint16_t> port;
  {
    auto next = co_await registry.next_port.lock();
    if (*next != 0 && *next <= std::numeric_limits<std::uint16_t>::max()) {
      port = static_cast<std::uint16_t>(*next);
      ++*next;
    }
  }
  auto slot = std::make_shared<DeviceSlot>(registry.executor, port);
  slots->emplace(udid, slot);
  co_return slot;
}

void DeviceRegistry::phone_seen(const std::string& udid) {
  std::lock_guard lock(presence_mutex_);
  ++watchers_[udid];
}

bool DeviceRegistry::phone_let_go(const std::string& udid) {
  std::lock_guard lock(presence_mutex_);
  auto it = watchers_.find(udid);
  if (it == watchers_.end()) return true;
  if (it->second > 1) {
    --it->second;
    return false;
  }
  watchers_.erase(it);
  return true;
}

void DeviceRegistry::watcher_left(const std::string& udid) {
  std::lock_guard lock(presence_mutex_);
  auto it = watchers_.find(udid);
  if (it != watchers_.end() && it->second > 0) --it->second;
}

std::vector<std::string> DeviceRegistry::take_unwatched(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  std::lock_guard lock(presence_mutex_);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->second == 0 && std::find(listed.begin(), listed.end(), it->first) == listed.end()) {
      out.push_back(it->first);
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool DeviceRegistry::on_record(const std::string& udid) const {
  std::lock_guard lock(presence_mutex_);
  return watchers_.contains(udid);
}

unsigned DeviceRegistry::watchers_seeing(const std::string& udid) const {
  std::lock_guard lock(presence_mutex_);
  auto it = watchers_.find(udid);
  return it == watchers_.end() ? 0 : it->second;
}

}  // namespace zavrik_agent::ws_server
