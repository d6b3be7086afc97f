#pragma once
// A keychain store that keeps items in memory, for tests of the Wi-Fi password handling.
// Its reads can be held, to show what a keychain that never answers does to the lookup.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host_wifi/macos/keychain.hpp"

namespace zavrik_agent::test_support {

class fake_keychain_store final : public host_wifi::macos::keychain_store {
 public:
  // Whether lookups read this store (as on macOS) or ask the `security` command (as elsewhere).
  explicit fake_keychain_store(bool reads_passwords = false) : reads_passwords_(reads_passwords) {}
  // A read abandoned by a timed-out lookup still runs on its pool thread: it ends before the
  // store goes, as the agent's own store outlives every read.
  ~fake_keychain_store() override {
    std::unique_lock lock(mutex_);
    held_ = false;
    released_.notify_all();
    released_.wait(lock, [&] { return active_ == 0; });
  }

  // Puts an item as if stored earlier, bytes as given.
  void put(const std::string& service, const std::string& account, std::string password) {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = std::move(password);
  }
  // Every later read waits until release_reads() (a keychain that hangs, or waits on a dialog).
  void hold_reads() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_reads() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

  bool reads_passwords() const override { return reads_passwords_; }

  std::optional<std::string> find_generic_password(const std::string& service, const std::string& account) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    ++active_;
    released_.wait(lock, [&] { return !held_; });
    --active_;
    released_.notify_all();
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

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
  const bool reads_passwords_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  int reads_ = 0;
  int active_ = 0;  // reads waiting on a hold
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> failure_;
  int stores_ = 0;
};

}  // namespace zavrik_agent::test_support
