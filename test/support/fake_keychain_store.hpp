#pragma once
// A keychain store that keeps items in memory, for tests of the Wi-Fi password handling.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host_wifi/macos/keychain.hpp"

namespace zavrik_agent::test_support {

class fake_keychain_store final : public host_wifi::macos::keychain_store {
 public:
  // Every later store fails with `text` (none: stores succeed).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

  core::outcome<void> store_generic_password(const std::string& service, const std::string& account,
                                             const std::string& password) override {
    std::lock_guard lock(mutex_);
    ++stores_;
    if (failure_) return core::fail(*failure_);
    items_[{service, account}] = password;
    return {};
  }

  std::optional<std::string> password(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t item_count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  int stores() const {
    std::lock_guard lock(mutex_);
    return stores_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> failure_;
  int stores_ = 0;
};

}  // namespace zavrik_agent::test_support
