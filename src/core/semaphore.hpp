#pragma once
// An asynchronous one-permit semaphore and a mutex built on it.
//
// A permit is an item in a one-slot channel: acquiring puts it in (waiting while the slot is
// taken), releasing takes it out. Waiting is cancellable, so an aborted task never holds one.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "core/asio.hpp"
#include "core/cancel.hpp"

namespace zavrik_agent::core {

class async_semaphore {
  using channel_type = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  class permit {
   public:
    permit() = default;
    permit(permit&& o) noexcept : channel_(std::exchange(o.channel_, nullptr)) {}
    permit& operator=(permit&& o) noexcept {
      if (this != &o) {
        release();
        channel_ = std::exchange(o.channel_, nullptr);
      }
      return *this;
    }
    ~permit() { release(); }
    explicit operator bool() const { return channel_ != nullptr; }
    void release() {
      if (channel_) std::exchange(channel_, nullptr)->try_receive([](boost::system::error_code) {});
    }

   private:
    friend class async_semaphore;
    explicit permit(std::shared_ptr<channel_type> ch) : channel_(std::move(ch)) {}
    std::shared_ptr<channel_type> channel_;
  };

  explicit async_semaphore(asio::any_io_executor ex) : channel_(std::make_shared<channel_type>(ex, 1)) {}

  awaitable<permit> acquire() {
    auto [ec] = co_await channel_->async_send(boost::system::error_code{}, asio::as_tuple(use_awaitable));
    rethrow_if_cancelled(ec);
    co_return permit(channel_);
  }

  std::optional<permit> try_acquire() {
    if (!channel_->try_send(boost::system::error_code{})) return std::nullopt;
    return permit(channel_);
  }

 private:
  std::shared_ptr<channel_type> channel_;
};

// A value behind an asynchronous lock; the guard gives access while held.
template <class T>
class async_mutex {
 public:
  class guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class async_mutex;
    guard(async_semaphore::permit p, T* v) : permit_(std::move(p)), value_(v) {}
    async_semaphore::permit permit_;
    T* value_;
  };

  explicit async_mutex(asio::any_io_executor ex, T value = T{}) : sem_(ex), value_(std::move(value)) {}

  awaitable<guard> lock() { co_return guard(co_await sem_.acquire(), &value_); }

 private:
  async_semaphore sem_;
  T value_;
};

}  // namespace zavrik_agent::core
