#include "core/frame_channel.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>

#include "core/cancel.hpp"

namespace zavrik_agent::core {

// The queue and its waiters under one mutex, so that producers on other threads stay safe.
//
// A waiter is completed by dispatching its handler on its own executor: a writer waiting on
// the loop thread is resumed inside the send that fed it, so the frame is written before the
// sender goes on (the dashboard sees a reply before the session reads its next message), and
// no trip through the event loop's queue is taken. Handlers are never run under the mutex.
struct frame_channel_state {
  using receive_handler = asio::any_completion_handler<void(boost::system::error_code, std::optional<std::string>)>;
  using send_handler = asio::any_completion_handler<void(boost::system::error_code)>;

  // Each waiter keeps the executor its handler runs on.
  struct waiting_receive {
    asio::any_io_executor ex;
    receive_handler handler;
  };
  // A send waiting for room. A posted frame has no handler: nobody waits for it.
  struct waiting_send {
    std::uint64_t id;
    std::string frame;
    asio::any_io_executor ex;
    send_handler handler;
  };
  using clock = std::chrono::steady_clock;

  frame_channel_state(asio::any_io_executor ex, std::size_t capacity) : ex(std::move(ex)), capacity(capacity) {}

  const asio::any_io_executor ex;  // for handlers that name no executor of their own
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<std::string> frames;
  std::optional<waiting_receive> receiver;  // the receiver waiting for a frame or the end
  std::list<waiting_send> senders;          // sends waiting for room, first come first served
  std::uint64_t next_send_id = 0;
  bool senders_gone = false;  // no producer is left: the end follows the queued frames
  // Since when a producer has found the queue full with no frame taken since; none while there
  // is room. A take restarts it, so only a writer that stopped taking lets it age.
  std::optional<clock::time_point> full_since;
  // Set when the receiver goes; every send fails from then on.
  std::atomic<bool> receiver_gone{false};
  // Set when the session stops reading the connection.
  std::atomic<bool> connection_ended{false};
  // Set when the writer gave up on a dashboard that stopped reading.
  std::atomic<bool> slow_consumer{false};

  template <class Handler, class... Args>
  static void complete(const asio::any_io_executor& on, Handler handler, Args... args) {
    asio::dispatch(on, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
  }

  // For completions from a cancellation, a destructor or the end: never inside the caller, which
  // may be in the middle of its own completion or teardown.
  template <class Handler, class... Args>
  static void complete_later(const asio::any_io_executor& on, Handler handler, Args... args) {
    asio::post(on, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
  }

  // The executor a handler runs on, for a waiter to keep.
  template <class Handler>
  asio::any_io_executor executor_of(const Handler& handler) const {
    return asio::get_associated_executor(handler, ex);
  }

  enum class push_result { queued, full, closed };

  // Queues `frame`, or hands it straight to a waiting receiver; leaves it untouched when full.
  push_result push(std::string& frame) {
    std::unique_lock lock(mutex);
    return push_locked(frame, lock);
  }

  // The same with the lock held; returns with it released whenever it queued the frame.
  push_result push_locked(std::string& frame, std::unique_lock<std::mutex>& lock) {
    if (receiver_gone) return push_result::closed;
    if (receiver) {
      auto woken = std::move(*receiver);
      receiver.reset();
      lock.unlock();
      woken.handler.get_cancellation_slot().clear();
      complete(woken.ex, std::move(woken.handler), boost::system::error_code{},
               std::optional<std::string>(std::move(frame)));
      return push_result::queued;
    }
    if (frames.size() < capacity && senders.empty()) {
      frames.push_back(std::move(frame));
      lock.unlock();
      return push_result::queued;
    }
    if (!full_since) full_since = clock::now();
    return push_result::full;
  }

  // Queues `frame` or puts it in line behind the waiting sends, without a handler.
  void post(std::string frame) {
    std::unique_lock lock(mutex);
    if (push_locked(frame, lock) != push_result::full) return;
    senders.push_back({next_send_id++, std::move(frame), ex, send_handler{}});
  }

  // Called once the last producer is gone (no send can be waiting then: each holds a producer).
  void end() {
    std::optional<waiting_receive> woken;
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
      if (receiver && frames.empty()) woken = std::exchange(receiver, std::nullopt);
    }
    if (woken) {
      woken->handler.get_cancellation_slot().clear();
      complete_later(woken->ex, std::move(woken->handler), boost::system::error_code{}, std::optional<std::string>());
    }
  }

  // Drops every queued frame and fails every waiting send; a waiting receive sees the end.
  void close_for_receiver() {
    std::list<waiting_send> failed;
    std::optional<waiting_receive> ended;
    {
      std::lock_guard lock(mutex);
      receiver_gone = true;
      frames.clear();
      failed.swap(senders);
      ended = std::exchange(receiver, std::nullopt);
    }
    if (ended) {
      ended->handler.get_cancellation_slot().clear();
      complete_later(ended->ex, std::move(ended->handler), boost::system::error_code{}, std::optional<std::string>());
    }
    for (auto& w : failed) {
      if (!w.handler) continue;  // a posted frame: dropped with the queue
      w.handler.get_cancellation_slot().clear();
      complete_later(w.ex, std::move(w.handler), boost::system::error_code(asio::error::broken_pipe));
    }
  }

  // With the lock held: the next frame, or the end, if either is there (outer none: neither).
  // Taking a frame makes room, which the first waiting send takes; the lock is then released.
  std::optional<std::optional<std::string>> take_locked(std::unique_lock<std::mutex>& lock) {
    if (receiver_gone) return std::optional<std::string>();  // closed as a slow consumer
    if (frames.empty()) {
      if (senders_gone) return std::optional<std::string>();
      return std::nullopt;
    }
    std::optional<std::string> got(std::move(frames.front()));
    frames.pop_front();
    if (full_since) full_since.reset();
    if (!senders.empty()) {
      auto admitted = std::move(senders.front());
      senders.pop_front();
      frames.push_back(std::move(admitted.frame));
      // Full again at once, but the writer made progress: the wait counts from here.
      if (!senders.empty()) full_since = clock::now();
      lock.unlock();
      if (admitted.handler) {
        admitted.handler.get_cancellation_slot().clear();
        complete(admitted.ex, std::move(admitted.handler), boost::system::error_code{});
      }
    }
    return got;
  }

  // With the bound given: whether the queue has been full that long (nullopt), or else the
  // earliest time at which it can have been.
  std::optional<clock::time_point> stalled_or_next_look(clock::duration bound) {
    std::lock_guard lock(mutex);
    const auto now = clock::now();
    if (!full_since) return now + bound;
    if (now - *full_since >= bound) return std::nullopt;
    return *full_since + bound;
  }
};

namespace {

using state_ptr = std::shared_ptr<frame_channel_state>;

// Waits for a frame or the end. The look and the wait are one step under the lock, so a frame
// sent in between is never missed.
template <class Token>
auto async_wait_frame(state_ptr ch, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::optional<std::string>)>(
      [](auto handler, state_ptr ch) {
        std::unique_lock lock(ch->mutex);
        if (auto ready = ch->take_locked(lock)) {
          if (lock.owns_lock()) lock.unlock();
          auto on = ch->executor_of(handler);
          frame_channel_state::complete(on, std::move(handler), boost::system::error_code{}, std::move(*ready));
          return;
        }
        auto on = ch->executor_of(handler);
        frame_channel_state::receive_handler waiting(std::move(handler));
        // The wrapper's own slot, chained to the handler's: assigning the handler's would be undone.
        auto slot = waiting.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<frame_channel_state>(ch)](asio::cancellation_type) {
            auto ch = weak.lock();
            if (!ch) return;
            std::optional<frame_channel_state::waiting_receive> cancelled;
            {
              std::lock_guard lock(ch->mutex);
              cancelled = std::exchange(ch->receiver, std::nullopt);
            }
            if (cancelled) {
              frame_channel_state::complete_later(cancelled->ex, std::move(cancelled->handler),
                                                  boost::system::error_code(asio::error::operation_aborted),
                                                  std::optional<std::string>());
            }
          });
        }
        ch->receiver.emplace(frame_channel_state::waiting_receive{std::move(on), std::move(waiting)});
      },
      token, std::move(ch));
}

// Waits for room for `frame`, behind the sends that waited first.
template <class Token>
auto async_wait_room(state_ptr ch, std::string frame, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, state_ptr ch, std::string frame) {
        std::unique_lock lock(ch->mutex);
        // Another thread may have made room, or ended the channel, since the caller looked.
        switch (ch->push_locked(frame, lock)) {
          case frame_channel_state::push_result::queued: {
            auto on = ch->executor_of(handler);
            frame_channel_state::complete(on, std::move(handler), boost::system::error_code{});
            return;
          }
          case frame_channel_state::push_result::closed: {
            lock.unlock();
            auto on = ch->executor_of(handler);
            frame_channel_state::complete(on, std::move(handler), boost::system::error_code(asio::error::broken_pipe));
            return;
          }
          case frame_channel_state::push_result::full:
            break;
        }
        const auto id = ch->next_send_id++;
        auto on = ch->executor_of(handler);
        frame_channel_state::send_handler waiting(std::move(handler));
        auto slot = waiting.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<frame_channel_state>(ch), id](asio::cancellation_type) {
            auto ch = weak.lock();
            if (!ch) return;
            std::optional<frame_channel_state::waiting_send> cancelled;
            {
              std::lock_guard lock(ch->mutex);
              for (auto it = ch->senders.begin(); it != ch->senders.end(); ++it) {
                if (it->id != id) continue;
                cancelled.emplace(std::move(*it));
                ch->senders.erase(it);
                break;
              }
            }
            if (cancelled) {
              frame_channel_state::complete_later(cancelled->ex, std::move(cancelled->handler),
                                                  boost::system::error_code(asio::error::operation_aborted));
            }
          });
        }
        ch->senders.push_back({id, std::move(frame), std::move(on), std::move(waiting)});
      },
      token, std::move(ch), std::move(frame));
}

}  // namespace

struct FrameSender::token {
  explicit token(std::shared_ptr<frame_channel_state> ch) : channel(std::move(ch)) {}
  ~token() { channel->end(); }
  std::shared_ptr<frame_channel_state> channel;
};

namespace {

// Owns its references, so a send that is awaited after its FrameSender went still has the
// channel, and the end cannot overtake it.
awaitable<outcome<void>> send_on(state_ptr ch, std::shared_ptr<void> /*token*/, std::string frame) {
  // Room in the queue (or a writer waiting) takes the frame at once; only a full queue waits.
  switch (ch->push(frame)) {
    case frame_channel_state::push_result::queued:
      co_return outcome<void>{};
    case frame_channel_state::push_result::closed:
      co_return fail(std::string(channel_closed_text));
    case frame_channel_state::push_result::full:
      break;
  }
  auto [ec] = co_await async_wait_room(ch, std::move(frame), asio::as_tuple(use_awaitable));
  if (ec) {
    rethrow_if_cancelled(ec);
    co_return fail(std::string(channel_closed_text));
  }
  co_return outcome<void>{};
}

}  // namespace

awaitable<outcome<void>> FrameSender::send(std::string frame) const { return send_on(channel_, token_, std::move(frame)); }

bool FrameSender::offer(std::string frame) const {
  return channel_->push(frame) == frame_channel_state::push_result::queued;
}

void FrameSender::post(std::string frame) const { channel_->post(std::move(frame)); }

bool FrameSender::closed_as_slow_consumer() const { return channel_->slow_consumer; }

bool FrameSender::connection_closed() const { return channel_->receiver_gone || channel_->connection_ended; }

void FrameSender::mark_connection_ended() const { channel_->connection_ended = true; }

void frame_receiver::release() noexcept {
  if (!channel_) return;
  channel_->close_for_receiver();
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
  {
    std::unique_lock lock(channel_->mutex);
    if (auto ready = channel_->take_locked(lock)) co_return std::move(*ready);
  }
  auto [ec, value] = co_await async_wait_frame(channel_, asio::as_tuple(use_awaitable));
  if (ec) {
    rethrow_if_cancelled(ec);
    co_return std::nullopt;
  }
  co_return std::move(value);
}

namespace {

awaitable<bool> wait_stalled_on(state_ptr ch, std::chrono::steady_clock::duration bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ch->receiver_gone) {
    auto next_look = ch->stalled_or_next_look(bound);
    if (!next_look) co_return true;
    timer.expires_at(*next_look);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    rethrow_if_cancelled(ec);
  }
  co_return false;
}

}  // namespace

awaitable<bool> frame_receiver::wait_stalled(std::chrono::steady_clock::duration bound) const {
  return wait_stalled_on(channel_, bound);
}

void frame_receiver::close_slow_consumer() {
  if (!channel_) return;
  channel_->slow_consumer = true;
  // The state stays: the writer may still ask for a frame, and is told the channel ended.
  channel_->close_for_receiver();
}

std::pair<FrameSender, frame_receiver> make_frame_channel(asio::any_io_executor ex, std::size_t capacity) {
  auto state = std::make_shared<frame_channel_state>(std::move(ex), capacity);
  FrameSender sender;
  sender.channel_ = state;
  sender.token_ = std::make_shared<FrameSender::token>(state);
  return {std::move(sender), frame_receiver(state)};
}

}  // namespace zavrik_agent::core
