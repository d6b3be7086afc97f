#include "core/frame_channel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>

#include "core/cancel.hpp"
#include "core/task.hpp"

namespace zavrik_agent::core {

// A queued item is a frame; none is the end marker sent after the last producer left.
using item = std::optional<std::string>;
using channel_type = asio::experimental::concurrent_channel<void(boost::system::error_code, item)>;

struct frame_channel_state {
  frame_channel_state(asio::any_io_executor ex, std::size_t capacity) : ex(ex), channel(ex, capacity) {}
  asio::any_io_executor ex;
  channel_type channel;
  // Set when the receiver goes. The channel is not closed then: Asio's close() leaves senders
  // that wait on a full queue waiting for good, and stops try_receive from making room.
  std::atomic<bool> receiver_gone{false};
  // Set when the session stops reading the connection.
  std::atomic<bool> connection_ended{false};

  // Drops every queued frame, which lets each waiting send complete. Whoever queues a frame
  // after the receiver went calls this too, so no send can stay waiting on a queue nobody reads.
  void discard_queued() {
    while (channel.try_receive([](boost::system::error_code, item) {})) {
    }
  }
};

namespace {

// Waits for room for the end marker behind a full queue.
awaitable<void> send_end_marker(std::shared_ptr<frame_channel_state> ch) {
  co_await ch->channel.async_send(boost::system::error_code{}, item{}, asio::as_tuple(use_awaitable));
  if (ch->receiver_gone) ch->discard_queued();
}

}  // namespace

struct FrameSender::token {
  explicit token(std::shared_ptr<frame_channel_state> ch) : channel(std::move(ch)) {}
  ~token() {
    // The end marker queues behind every frame. A full queue gets it from a task that waits.
    if (channel->receiver_gone) return;
    if (channel->channel.try_send(boost::system::error_code{}, item{})) {
      if (channel->receiver_gone) channel->discard_queued();
      return;
    }
    auto ch = channel;
    spawn(ch->ex, send_end_marker(ch), "frame channel end marker");
  }
  std::shared_ptr<frame_channel_state> channel;
};

namespace {

// Owns its references, so a send that is awaited after its FrameSender went still has the
// channel, and the end marker cannot overtake it.
awaitable<outcome<void>> send_on(std::shared_ptr<frame_channel_state> ch, std::shared_ptr<void> /*token*/,
                                 std::string frame) {
  if (ch->receiver_gone) co_return fail(std::string(channel_closed_text));
  // Room in the queue (or a writer waiting) takes the frame at once, without a trip through
  // the event loop; only a full queue makes the sender wait.
  // (A refused try_send leaves `queued` as it was.)
  item queued{std::move(frame)};
  if (ch->channel.try_send(boost::system::error_code{}, std::move(queued))) {
    if (ch->receiver_gone) {
      ch->discard_queued();
      co_return fail(std::string(channel_closed_text));
    }
    co_return outcome<void>{};
  }
  auto [ec] =
      co_await ch->channel.async_send(boost::system::error_code{}, std::move(queued), asio::as_tuple(use_awaitable));
  if (ch->receiver_gone) {
    ch->discard_queued();
    co_return fail(std::string(channel_closed_text));
  }
  if (ec) {
    rethrow_if_cancelled(ec);
    co_return fail(std::string(channel_closed_text));
  }
  co_return outcome<void>{};
}

}  // namespace

awaitable<outcome<void>> FrameSender::send(std::string frame) const { return send_on(channel_, token_, std::move(frame)); }

bool FrameSender::offer(std::string frame) const {
  if (channel_->receiver_gone) return false;
  if (!channel_->channel.try_send(boost::system::error_code{}, item{std::move(frame)})) return false;
  if (channel_->receiver_gone) {
    channel_->discard_queued();
    return false;
  }
  return true;
}

bool FrameSender::connection_closed() const { return channel_->receiver_gone || channel_->connection_ended; }

void FrameSender::mark_connection_ended() const { channel_->connection_ended = true; }

void frame_receiver::release() noexcept {
  if (!channel_) return;
  channel_->receiver_gone = true;
  channel_->discard_queued();
  channel_.reset();
}

frame_receiver& frame_receiver::operator=(frame_receiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

frame_receiver::~frame_receiver() { release(); }

awaitable<std::optional<std::string>> frame_receiver::receive() {
  // A queued frame is taken at once; only an empty queue waits.
  std::optional<item> queued;
  channel_->channel.try_receive([&](boost::system::error_code ec, item v) {
    if (!ec) queued.emplace(std::move(v));
  });
  if (queued) co_return std::move(*queued);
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
