#include "core/frame_channel.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/cancel.hpp"

namespace zavrik_agent::core {

// A queued item is a frame; none is the end marker sent after the last producer left.
using item = std::optional<std::string>;
using channel_type = asio::experimental::concurrent_channel<void(boost::system::error_code, item)>;

struct frame_channel_state {
  frame_channel_state(asio::any_io_executor ex, std::size_t capacity) : ex(ex), channel(ex, capacity) {}
  asio::any_io_executor ex;
  channel_type channel;
};

struct FrameSender::token {
  explicit token(std::shared_ptr<frame_channel_state> ch) : channel(std::move(ch)) {}
  ~token() {
    // The end marker queues behind every frame. A full queue gets it from a task that waits.
    if (!channel->channel.is_open()) return;
    if (channel->channel.try_send(boost::system::error_code{}, item{})) return;
    auto ch = channel;
    asio::co_spawn(
        ch->ex,
        [ch]() -> awaitable<void> {
          co_await ch->channel.async_send(boost::system::error_code{}, item{}, asio::as_tuple(use_awaitable));
        },
        asio::detached);
  }
  std::shared_ptr<frame_channel_state> channel;
};

awaitable<outcome<void>> FrameSender::send(std::string frame) const {
  auto [ec] = co_await channel_->channel.async_send(boost::system::error_code{}, item{std::move(frame)},
                                                     asio::as_tuple(use_awaitable));
  if (ec) {
    rethrow_if_cancelled(ec);
    co_return fail(std::string(channel_closed_text));
  }
  co_return outcome<void>{};
}

bool FrameSender::offer(std::string frame) const {
  return channel_->channel.try_send(boost::system::error_code{}, item{std::move(frame)});
}

frame_receiver::~frame_receiver() {
  if (channel_) channel_->channel.close();
}

awaitable<std::optional<std::string>> frame_receiver::receive() {
  auto [ec, value] = co_await channel_->channel.async_receive(asio::as_tuple(use_awaitable));
  if (ec) {
    rethrow_if_cancelled(ec);
    co_return std::nullopt;
  }
  co_return std::move(value);
}

std::pair<FrameSender, frame_receiver> make_frame_channel(asio::any_io_executor ex, std::size_t capacity) {
  auto state = std::make_shared<frame_channel_state>(ex, capacity);
  FrameSender sender;
  sender.channel_ = state;
  sender.token_ = std::make_shared<FrameSender::token>(state);
  return {std::move(sender), frame_receiver(state)};
}

}  // namespace zavrik_agent::core
