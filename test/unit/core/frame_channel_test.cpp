#include "core/frame_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "support/async.hpp"
#include "support/wait_helpers.hpp"

namespace zavrik_agent::core {
namespace {

using namespace test_wait;
using test_support::run_async;

// The next item within a short bound: outer none = nothing arrived, inner none = end of channel.
awaitable<std::optional<std::optional<std::string>>> next(frame_receiver& rx,
                                                          std::chrono::milliseconds limit = 1000ms) {
  co_return co_await within(limit, rx.receive());
}

// Expects the frames "first" .. "last - 1" in order, then the end of the channel.
awaitable<void> expect_numbered_frames_then_end(frame_receiver& rx, int first, int last) {
  for (int i = first; i < last; ++i) {
    auto item = co_await next(rx);
    CO_ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, std::to_string(i));
  }
  auto end = co_await next(rx);
  CO_ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(frame_channel, frames_arrive_in_order_and_the_end_follows_the_last_clone) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = make_frame_channel(co_await asio::this_coro::executor);
    std::optional<FrameSender> sender{tx};
    std::optional<FrameSender> clone{tx};
    tx = *sender;  // the pair's own copy must not keep the channel open either
    std::optional<FrameSender> last{std::move(tx)};

    EXPECT_TRUE(co_await sender->send("a"));
    EXPECT_TRUE(co_await clone->send("b"));
    EXPECT_TRUE(sender->offer("c"));
    EXPECT_TRUE(co_await last->send("d"));
    for (const char* expected : {"a", "b", "c", "d"}) {
      auto item = co_await next(rx);
      CO_ASSERT_TRUE(item && *item);
      EXPECT_EQ(**item, expected);
    }

    sender.reset();
    last.reset();
    EXPECT_FALSE(co_await next(rx, 50ms)) << "a clone is still alive, so the channel has not ended";
    clone.reset();
    auto end = co_await next(rx);
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }());
}

TEST(frame_channel, end_comes_after_every_frame_of_a_full_queue) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = make_frame_channel(co_await asio::this_coro::executor);
    std::optional<FrameSender> sender{std::move(tx)};
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(sender->offer(std::to_string(i)));
    // offer never waits: a full queue refuses and drops the frame.
    EXPECT_FALSE(sender->offer("dropped"));

    sender.reset();  // the end marker cannot be queued now; it must still come last
    co_await expect_numbered_frames_then_end(rx, 0, 256);
  }());
}

TEST(frame_channel, a_send_on_a_full_queue_resumes_after_one_take_and_keeps_its_place) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_frame_channel(ex);
    std::optional<FrameSender> sender{std::move(tx)};
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(co_await sender->send(std::to_string(i)));

    auto completed = std::make_shared<std::atomic<int>>(0);
    auto producer = spawn(
        ex,
        [](FrameSender s, std::shared_ptr<std::atomic<int>> done) -> awaitable<void> {
          for (int i = 256; i < 258; ++i) {
            auto r = co_await s.send(std::to_string(i));
            EXPECT_TRUE(r);
            ++*done;
          }
        }(*sender, completed),
        "producer");
    sender.reset();

    co_await sleep_for(50ms);
    EXPECT_EQ(completed->load(), 0) << "a send on a full queue must wait";

    auto first = co_await next(rx);
    CO_ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "0");
    EXPECT_TRUE(co_await eventually([&] { return *completed >= 1; }));
    co_await sleep_for(20ms);
    EXPECT_EQ(completed->load(), 1) << "one take makes room for exactly one frame";

    co_await expect_numbered_frames_then_end(rx, 1, 258);
    EXPECT_TRUE(producer.finished());
  }());
}

TEST(frame_channel, sends_fail_once_the_receiver_is_gone_also_a_waiting_one) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx0] = make_frame_channel(ex, 2);
    std::optional<frame_receiver> rx{std::move(rx0)};
    FrameSender sender = tx;
    EXPECT_TRUE(co_await sender.send("1"));
    EXPECT_TRUE(co_await sender.send("2"));

    // The sender runs on a strand of its own: its result is published through `done`, so this
    // test reads it only after the store that made it visible.
    struct send_result {
      std::optional<outcome<void>> value;
      std::atomic<bool> done{false};
    };
    auto result = std::make_shared<send_result>();
    spawn(
        ex,
        [](FrameSender s, std::shared_ptr<send_result> out) -> awaitable<void> {
          out->value.emplace(co_await s.send("3"));
          out->done.store(true, std::memory_order_release);
        }(sender, result),
        "waiting sender");
    co_await sleep_for(30ms);
    EXPECT_FALSE(result->done.load(std::memory_order_acquire)) << "the queue is full, so the send waits";

    rx.reset();  // the writer ends
    EXPECT_TRUE(co_await eventually([&] { return result->done.load(std::memory_order_acquire); }, 1s))
        << "a send waiting on the full queue must fail when the receiver goes";
    if (result->done.load(std::memory_order_acquire)) {
      CO_ASSERT_FALSE(*result->value);
      EXPECT_EQ(result->value->error(), "channel closed");
    }

    auto later = co_await within(1s, sender.send("4"));
    CO_ASSERT_TRUE(later);
    CO_ASSERT_FALSE(*later);
    EXPECT_EQ(later->error(), channel_closed_text);
    EXPECT_FALSE(sender.offer("5"));
    EXPECT_FALSE(tx.offer("6"));
  }());
}

TEST(frame_channel, connection_closed_follows_the_writer_or_the_session_for_every_clone) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [tx, rx0] = make_frame_channel(ex);
      std::optional<frame_receiver> rx{std::move(rx0)};
      FrameSender clone = tx;
      EXPECT_FALSE(clone.connection_closed());
      rx.reset();  // the writer ended
      EXPECT_TRUE(clone.connection_closed());
      EXPECT_TRUE(tx.connection_closed());
    }
    {
      // The session stopped reading while a long-lived task still holds a clone: the writer
      // lives on, sends still go through, and every clone sees the connection as closed.
      auto [tx, rx] = make_frame_channel(ex);
      FrameSender watcher = tx;
      tx.mark_connection_ended();
      EXPECT_TRUE(watcher.connection_closed());
      EXPECT_TRUE(co_await watcher.send("late"));
      auto item = co_await next(rx);
      CO_ASSERT_TRUE(item && *item);
      EXPECT_EQ(**item, "late");
    }
  }());
}

TEST(frame_channel, assigning_over_a_receiver_ends_its_channel) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [old_tx, rx] = make_frame_channel(ex);
    auto [new_tx, new_rx] = make_frame_channel(ex);
    rx = std::move(new_rx);
    auto r = co_await within(1s, old_tx.send("to nobody"));
    CO_ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(co_await new_tx.send("kept"));
    auto item = co_await next(rx);
    CO_ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "kept");
  }());
}

TEST(frame_channel, a_pending_end_marker_is_released_when_the_receiver_goes) {
  // The last sender leaves a full queue, so the end marker waits for room; then the writer goes
  // without reading. Nothing may stay behind waiting: a context whose work is all done stops.
  asio::io_context ctx;
  {
    auto [tx, rx] = make_frame_channel(ctx.get_executor(), 1);
    {
      FrameSender sender = std::move(tx);
      EXPECT_TRUE(sender.offer("only"));
    }
    ctx.run_for(10ms);
  }
  ctx.run_for(1s);
  EXPECT_TRUE(ctx.stopped()) << "something still waits on the abandoned channel";
}

TEST(frame_channel, a_send_outlives_the_sender_object_it_was_started_from) {
  run_async([]() -> awaitable<void> {
    auto [tx, rx] = make_frame_channel(co_await asio::this_coro::executor);
    auto sender = std::make_unique<FrameSender>(std::move(tx));
    auto op = sender->send("late");
    sender.reset();  // the last sender object is gone, but its send has not run yet
    auto r = co_await std::move(op);
    EXPECT_TRUE(r);
    auto item = co_await next(rx);
    CO_ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "late");
    auto end = co_await next(rx);
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }());
}

// A writer waiting on the loop gets its frame before the send that brings it returns: the
// reply is on its way before the session goes on to read the dashboard's next message. A
// receive cancelled while it waits ends with the cancellation and loses no later frame.
TEST(frame_channel, a_waiting_receiver_has_the_frame_before_the_send_returns) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx0] = make_frame_channel(ex);
    auto rx = std::make_shared<frame_receiver>(std::move(rx0));
    EXPECT_FALSE(co_await next(*rx, 20ms)) << "nothing queued: the receive waits, then is cancelled";

    auto seen = std::make_shared<std::vector<std::string>>();
    auto ended = std::make_shared<bool>(false);
    spawn_on(
        serial_executor(ex),
        [](std::shared_ptr<frame_receiver> rx, std::shared_ptr<std::vector<std::string>> seen,
           std::shared_ptr<bool> ended) -> awaitable<void> {
          while (auto f = co_await rx->receive()) seen->push_back(*f);
          *ended = true;
        }(rx, seen, ended),
        "writer");
    co_await sleep_for(20ms);  // the writer now waits on the empty queue
    EXPECT_TRUE(co_await tx.send("a"));
    EXPECT_EQ(*seen, std::vector<std::string>{"a"});
    EXPECT_TRUE(tx.offer("b"));
    EXPECT_EQ(*seen, (std::vector<std::string>{"a", "b"}));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await eventually([&] { return *ended; }));
    EXPECT_EQ(seen->size(), 2u);
  }());
}

TEST(frame_channel, concurrent_producers_each_keep_their_order) {
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_frame_channel(ex, 8);
        constexpr int producers = 6, frames = 300;
        for (int p = 0; p < producers; ++p) {
          spawn(
              ex,
              [](FrameSender s, int p) -> awaitable<void> {
                for (int i = 0; i < frames; ++i) {
                  auto r = co_await s.send(std::to_string(p) + ":" + std::to_string(i));
                  EXPECT_TRUE(r);
                }
              }(tx, p),
              "producer");
        }
        { FrameSender drop = std::move(tx); }

        std::map<int, std::vector<int>> seen;
        int total = 0;
        while (true) {
          auto item = co_await next(rx, 2000ms);
          if (!item) {
            ADD_FAILURE() << "stalled after " << total << " frames";
            co_return;
          }
          if (!*item) break;
          auto colon = (*item)->find(':');
          seen[std::stoi((*item)->substr(0, colon))].push_back(std::stoi((*item)->substr(colon + 1)));
          ++total;
        }
        EXPECT_EQ(total, producers * frames);
        std::vector<int> expected(frames);
        for (int i = 0; i < frames; ++i) expected[i] = i;
        for (auto& [p, got] : seen) {
          EXPECT_EQ(got, expected) << "producer " << p;
        }
      }(),
      4);
}

}  // namespace
}  // namespace zavrik_agent::core

namespace zavrik_agent::core {
namespace {

TEST(frame_channel, a_post_never_waits_and_keeps_its_place_behind_waiting_sends) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_frame_channel(ex, 2);
    std::optional<FrameSender> sender{std::move(tx)};
    sender->post("0");  // room: queued at once
    EXPECT_TRUE(co_await sender->send("1"));
    // Full: a send that waits, then posts behind it; an offer must not overtake them.
    auto waiting = spawn(
        ex, [](FrameSender s) -> awaitable<void> { EXPECT_TRUE(co_await s.send("2")); }(*sender), "waiting sender");
    EXPECT_TRUE(co_await eventually([&] { return !sender->offer("dropped"); }));
    co_await sleep_for(20ms);
    sender->post("3");
    sender->post("4");
    EXPECT_FALSE(sender->offer("dropped too")) << "an offer finds the line, not room";
    sender.reset();
    co_await expect_numbered_frames_then_end(rx, 0, 5);
    EXPECT_TRUE(waiting.finished());
  }());
}

TEST(frame_channel, posted_frames_are_dropped_with_the_receiver_and_fail_nothing) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx0] = make_frame_channel(ex, 1);
    std::optional<frame_receiver> rx{std::move(rx0)};
    tx.post("a");
    tx.post("b");  // in line
    rx.reset();
    EXPECT_TRUE(tx.connection_closed());
    tx.post("c");  // closed: dropped without a word
    auto later = co_await within(1s, tx.send("d"));
    CO_ASSERT_TRUE(later);
    EXPECT_FALSE(*later);
    EXPECT_FALSE(tx.closed_as_slow_consumer());
  }());
}

// How the queue is used while wait_stalled runs with a bound of 100 ms.
enum class use { never_full, full_and_untouched, full_but_taken_every_40ms, full_waiting_sends_untaken };

TEST(frame_channel, wait_stalled_fires_only_for_a_queue_full_with_nothing_taken) {
  struct row {
    use how;
    bool stalled;  // within 600 ms
  } rows[] = {
      {use::never_full, false},
      {use::full_and_untouched, true},
      {use::full_but_taken_every_40ms, false},
      // The last take admitted a waiting send: full again, and from then on untouched.
      {use::full_waiting_sends_untaken, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.how));
    run_async([r]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = make_frame_channel(ex, 4);
      const auto started = std::chrono::steady_clock::now();
      if (r.how != use::never_full) {
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await tx.send("f"));
        tx.post("in line");  // finds the queue full
      } else {
        EXPECT_TRUE(co_await tx.send("f"));
      }
      if (r.how == use::full_waiting_sends_untaken) {
        tx.post("more");
        co_await sleep_for(60ms);
        auto taken = co_await next(rx);  // admits "in line"; "more" still waits
        CO_ASSERT_TRUE(taken && *taken);
      }
      auto taker = spawn(
          ex,
          [](frame_receiver& rx, FrameSender tx, bool keep_taking) -> awaitable<void> {
            if (!keep_taking) co_return;
            for (int i = 0; i < 20; ++i) {
              co_await sleep_for(40ms);
              (void)co_await rx.receive();
              tx.post("refill");  // full again at once
            }
          }(rx, tx, r.how == use::full_but_taken_every_40ms),
          "taker");
      auto stalled = co_await within(600ms, rx.wait_stalled(100ms));
      EXPECT_EQ(stalled.has_value() && *stalled, r.stalled);
      if (r.stalled) {
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms) << "not before the bound";
      }
      taker.abort();
      co_await eventually([&] { return taker.finished(); });
    }());
  }
}

TEST(frame_channel, a_slow_consumer_close_ends_the_channel_for_every_clone_and_the_writer) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_frame_channel(ex, 1);
    FrameSender clone = tx;
    EXPECT_TRUE(co_await tx.send("queued"));
    auto stalled = co_await within(150ms, rx.wait_stalled(50ms));
    EXPECT_FALSE(stalled) << "a full queue nobody tried to add to has not stalled anyone";
    tx.post("waiting");
    stalled = co_await within(1s, rx.wait_stalled(50ms));
    CO_ASSERT_TRUE(stalled);
    EXPECT_TRUE(*stalled);

    rx.close_slow_consumer();
    EXPECT_TRUE(clone.connection_closed());
    EXPECT_TRUE(clone.closed_as_slow_consumer());
    auto sent = co_await within(1s, clone.send("after"));
    CO_ASSERT_TRUE(sent);
    CO_ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error(), channel_closed_text);
    // The writer asking for more is told the channel ended; the queued frames were dropped.
    auto item = co_await next(rx);
    CO_ASSERT_TRUE(item);
    EXPECT_FALSE(*item);
    EXPECT_FALSE(co_await rx.wait_stalled(50ms));
  }());
}

}  // namespace
}  // namespace zavrik_agent::core
