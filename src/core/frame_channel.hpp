#pragma once
// The bounded outgoing channel of one dashboard connection.
//
// Producers hold `FrameSender`s (copies are clones). The writer holds the one
// `frame_receiver`. When the last sender is gone, the writer sees the end of the channel
// after the queued frames; when the receiver is gone, every send fails.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/outcome.hpp"

namespace zavrik_agent::core {

inline constexpr std::size_t frame_channel_capacity = 256;
// The text of every failed send, as callers log it.
inline constexpr std::string_view channel_closed_text = "channel closed";

struct frame_channel_state;

class FrameSender {
 public:
  // Waits while the queue is full; fails with "channel closed" once the writer has ended.
  awaitable<outcome<void>> send(std::string frame) const;
  // Never waits: false when the queue is full or closed, and the frame is dropped.
  bool offer(std::string frame) const;
  // Never waits, and never drops the frame while the channel is open: when the queue is full
  // the frame takes its place in line behind the sends already waiting, and is queued when
  // room comes, as an awaited send would be. For a task that holds a phone's lock or permit:
  // a dashboard that stops reading must not hold the phone for the other dashboards. The
  // frames kept this way are the few that such a task reports; a connection that stays full
  // is closed (frame_receiver::wait_stalled), which drops them with the queue.
  void post(std::string frame) const;

  // Whether the dashboard connection is gone: its writer has ended, or its session stopped
  // reading (`mark_connection_ended`). Long-lived tasks that report to a connection (the
  // device watcher, the Wi-Fi watch) check this between rounds and end, since their own
  // clone keeps the writer alive and a quiet task might otherwise never see a failed send.
  bool connection_closed() const;
  // Called by the session once its reading half has closed. Sends still work until the
  // writer ends; only `connection_closed` changes.
  void mark_connection_ended() const;
  // Whether the writer closed the connection because its queue stayed full (close_slow_consumer).
  bool closed_as_slow_consumer() const;

  // Names the connection without keeping anything of it alive; every clone gives the same.
  using connection_key = std::weak_ptr<const void>;
  connection_key connection() const { return channel_; }
  static bool same_connection(const connection_key& a, const connection_key& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }

 private:
  friend std::pair<FrameSender, class frame_receiver> make_frame_channel(asio::any_io_executor, std::size_t);
  struct token;
  std::shared_ptr<frame_channel_state> channel_;
  // Shared by all clones; its destruction tells the writer that no producer is left.
  std::shared_ptr<token> token_;
};

class frame_receiver {
 public:
  frame_receiver(frame_receiver&&) noexcept = default;
  // Assigning over a receiver ends that receiver's channel, as destroying it would.
  frame_receiver& operator=(frame_receiver&& other) noexcept;
  ~frame_receiver();

  // The next frame, or none once every sender is gone and the queue is drained.
  awaitable<std::optional<std::string>> receive();

  // Completes with true once the queue has been full for `bound` without a frame being taken
  // from it, that is once the dashboard has stopped reading; with false when the receiver is
  // gone first. Cancellable. The queue is looked at when the bound can first have passed, so an
  // idle connection costs one timer wake-up per bound.
  awaitable<bool> wait_stalled(std::chrono::steady_clock::duration bound) const;
  // Ends the channel at once, as dropping the receiver does (queued frames dropped, every send
  // failing), and marks it closed as a slow consumer.
  void close_slow_consumer();

 private:
  friend std::pair<FrameSender, frame_receiver> make_frame_channel(asio::any_io_executor, std::size_t);
  explicit frame_receiver(std::shared_ptr<frame_channel_state> ch) : channel_(std::move(ch)) {}
  void release() noexcept;
  std::shared_ptr<frame_channel_state> channel_;
};

std::pair<FrameSender, frame_receiver> make_frame_channel(asio::any_io_executor ex,
                                                          std::size_t capacity = frame_channel_capacity);

}  // namespace zavrik_agent::core
