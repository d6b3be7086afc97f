/*
 * Tests writer_task, which takes frames from a channel made by core::make_frame_channel and writes
 * them to a shared WebSocket stream. with_connection runs the agent side as a coroutine on its own
 * io_context, while a blocking Beast client on a separate thread plays the dashboard. The cases
 * cover in-order delivery ending in a Close frame with no status code, exactly one warning after a
 * failed write followed by failing sends, closing a dashboard whose queue stayed full past the
 * bound, and that this close also ends a read pending on the same socket.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/task.hpp"
#include "support/log_capture.hpp"
#include "support/wait_helpers.hpp"
#include "ws_server/handshake.hpp"
#include "ws_server/writer.hpp"

namespace zavrik_agent::ws_server {
namespace {

// A dashboard that reads every message until the agent closes, then says what it saw.
struct dashboard_view {
  // Payloads in the order they arrived.
  std::vector<std::string> texts;
  // Remains true only while every message read was a text frame.
  bool all_text = true;
  // Set only when the read ends with websocket::error::closed, that is, the agent sent a Close
  // frame; a reset or other error leaves it false.
  bool closed_by_agent = false;
  websocket::close_reason reason;
};

// The server side: one handshake, then `serve` with the open connection.
template <class Serve>
void with_connection(Serve serve, std::function<void(unsigned short port)> client_body) {
  // Declared outside the block so the join comes after io and acceptor are destroyed: by then any
  // socket the agent side still holds is gone, and a client blocked in a read can return.
  std::thread client;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Port 0 lets the system pick a free port, read back after the bind and passed to the client.
    auto port = acceptor.local_endpoint().port();
    // The client starts only once the acceptor is listening, so its connect is not refused.
    client = std::thread([&client_body, port] { client_body(port); });
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto socket = co_await acceptor.async_accept(use_awaitable);
          auto ws = co_await accept_ws_handshake(std::move(socket), {});
          // A failed handshake becomes an exception, which the completion handler rethrows.
          if (!ws) throw std::runtime_error(ws.error());
          co_await serve(*ws);
        },
        [](std::exception_ptr e) {
          // Rethrowing here makes the exception leave io.run_for, so a failure on the agent side
          // reaches the test instead of being lost.
          if (e) std::rethrow_exception(e);
        });
    // Caps the whole exchange at 20 seconds; it returns sooner once no work is left.
    io.run_for(std::chrono::seconds(20));
  }
  client.join();
}

void read_all(unsigned short port, dashboard_view& view) {
  asio::io_context cio;
  websocket::stream<tcp::socket> ws(cio);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.handshake("127.0.0.1", "/");
  while (true) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      view.closed_by_agent = true;
      view.reason = ws.reason();
      return;
    }
    // Any other error, such as a reset, ends the reading without counting as a close by the agent.
    if (ec) return;
    view.all_text = view.all_text && ws.got_text();
    view.texts.push_back(beast::buffers_to_string(buffer.data()));
  }
}

TEST(writer, drains_the_queue_in_order_then_sends_a_close_without_status) {
  // More frames than the queue holds, one larger than Beast's write buffer.
  std::vector<std::string> frames;
  // Each frame is distinct and numbered, e.g. i = 3 gives {"n":3}, so any loss or reordering shows
  // in the compare.
  for (int i = 0; i < 300; ++i) frames.push_back("{\"n\":" + std::to_string(i) + "}");
  frames[7] = "{\"big\":\"" + std::string(100000, 'x') + "\"}";

  dashboard_view view;
  with_connection(
      [&](std::shared_ptr<ws_stream> ws) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [sender, receiver] = core::make_frame_channel(ex);
        // The writer is started before the first send; once the queue is full, a send waits until
        // the writer takes a frame.
        core::spawn(ex, writer_task(std::move(receiver), ws), "writer_task");
        for (const auto& f : frames) {
          auto sent = co_await sender.send(f);
          EXPECT_TRUE(sent);
        }
        // The last producer goes here: the writer drains what is queued, then closes.
      },
      [&](unsigned short port) { read_all(port, view); });

  // The vector compare checks count, content and order at once, including the 100000-byte frame 7.
  EXPECT_EQ(view.texts, frames);
  EXPECT_TRUE(view.all_text);
  EXPECT_TRUE(view.closed_by_agent);
  EXPECT_EQ(view.reason.code, websocket::close_code::none);  // no status code in the Close frame
  EXPECT_EQ(view.reason.reason, "");
}

TEST(writer, failed_write_is_logged_once_and_later_sends_fail) {
  test_support::log_capture logs;
  bool a_send_failed = false;
  with_connection(
      [&](std::shared_ptr<ws_stream> ws) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [sender, receiver] = core::make_frame_channel(ex);
        core::spawn(ex, writer_task(std::move(receiver), ws), "writer_task");
        // Dropping this coroutine's reference leaves the stream's lifetime tied to the writer's
        // own shared pointer.
        ws.reset();
        // The dashboard has gone; the socket takes some frames before a write fails.
        for (int i = 0; i < 100000 && !a_send_failed; ++i) {
          auto sent = co_await sender.send(std::string(1000, 'y'));
          if (!sent) {
            // Once the writer has stopped, each send fails with core::channel_closed_text rather
            // than blocking.
            EXPECT_EQ(sent.error(), core::channel_closed_text);
            a_send_failed = true;
          }
        }
      },
      [](unsigned short port) {
        asio::io_context cio;
        websocket::stream<tcp::socket> ws(cio);
        ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws.handshake("127.0.0.1", "/");
        ws.next_layer().set_option(asio::socket_base::linger(true, 0));  // leave with a reset
        ws.next_layer().close();
      });
  EXPECT_TRUE(a_send_failed);
  auto warnings = logs.messages(spdlog::level::warn, "zavrik_agent::ws_server");
  // Many sends fail after the write error, but only one warning is expected.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("writer_task: errore scrittura WebSocket: ")) << warnings[0];
}

TEST(writer, a_dashboard_that_stops_reading_is_closed_once_its_queue_stayed_full_for_the_bound) {
  test_support::log_capture logs;
  std::optional<core::outcome<void>> failed;
  bool closed_seen = false, slow_seen = false;
  std::atomic<bool> server_done{false};
  // Time from the start of the first blocked send to the failed send.
  std::chrono::steady_clock::duration full_to_closed{};
  with_connection(
      [&](std::shared_ptr<ws_stream> ws) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A queue of 8 frames fills after a few sends once the socket stops draining.
        auto [sender, receiver] = core::make_frame_channel(ex, 8);
        core::spawn_on(ex, writer_task(std::move(receiver), ws, std::chrono::milliseconds(200)), "writer_task");
        ws.reset();
        // Sends until the socket and the queue are full and one waits, then until it fails.
        std::optional<std::chrono::steady_clock::time_point> first_wait;
        for (int i = 0; i < 100000; ++i) {
          auto before = std::chrono::steady_clock::now();
          auto sent = co_await sender.send(std::string(4000, 'z'));
          // A send that takes over 50 ms is taken as waiting on a full queue; only the first such
          // wait is recorded.
          if (std::chrono::steady_clock::now() - before > std::chrono::milliseconds(50) && !first_wait) {
            first_wait = before;
          }
          if (!sent) {
            failed = std::move(sent);
            if (first_wait) full_to_closed = std::chrono::steady_clock::now() - *first_wait;
            break;
          }
        }
        closed_seen = sender.connection_closed();
        slow_seen = sender.closed_as_slow_consumer();
        server_done = true;
      },
      [&](unsigned short port) {
        asio::io_context cio;
        tcp::socket socket(cio);
        socket.open(tcp::v4());
        // A 4096-byte receive buffer, about one 4000-byte frame, makes the socket buffers fill
        // quickly while the client does not read.
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.handshake("127.0.0.1", "/");
        // Never reads, until the agent's side is done.
        for (int i = 0; i < 1000 && !server_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      });
  ASSERT_TRUE(failed.has_value()) << "no send ever failed: the silent dashboard was never closed";
  EXPECT_EQ(failed->error(), core::channel_closed_text);
  EXPECT_TRUE(closed_seen);
  EXPECT_TRUE(slow_seen);
  // 150 ms rather than 200 ms leaves slack for the 50 ms wait detection and for scheduling.
  EXPECT_GE(full_to_closed, std::chrono::milliseconds(150)) << "closed before the bound";
  auto warnings = logs.messages(spdlog::level::warn, "zavrik_agent::ws_server");
  // Exactly one warning: the slow-consumer line, with no separate write error logged besides it.
  ASSERT_EQ(warnings.size(), 1u) << "one line, and no write error besides it";
  EXPECT_TRUE(warnings[0].starts_with("Connessione 127.0.0.1:")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("la dashboard non legge e la sua coda è piena da 200 ms")) << warnings[0];
}

// The session waits in a read on the same connection the whole time. Closing the channel alone
// would leave that read, and the socket, open for as long as the dashboard likes: the close
// must reach the socket.
TEST(writer, closing_a_slow_dashboard_ends_the_sessions_pending_read) {
  // Stays empty if the coroutine never gets that far; true if the read ended within 10 s.
  std::optional<bool> read_ended;
  std::atomic<bool> server_done{false};
  with_connection(
      [&](std::shared_ptr<ws_stream> ws) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [sender, receiver] = core::make_frame_channel(ex, 8);
        core::spawn_on(ex, writer_task(std::move(receiver), ws, std::chrono::milliseconds(200)), "writer_task");
        core::spawn_on(
            ex,
            [](core::FrameSender sender) -> awaitable<void> {
              // Sends until a send fails, that is, until the writer has closed the channel.
              while (co_await sender.send(std::string(4000, 'z'))) {
              }
            }(std::move(sender)),
            "producer");
        beast::flat_buffer buffer;
        // The wrapper yields a value only if the read finishes within 10 s, so an empty result
        // means the socket stayed open.
        auto read = co_await core::test_wait::within(
            std::chrono::seconds(10), [&]() -> awaitable<boost::system::error_code> {
              auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(use_awaitable));
              co_return ec;
            }());
        read_ended = read.has_value();
        server_done = true;
      },
      [&](unsigned short port) {
        asio::io_context cio;
        tcp::socket socket(cio);
        socket.open(tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.handshake("127.0.0.1", "/");
        // At most 2000 × 10 ms = 20 s, the same cap as run_for in with_connection.
        for (int i = 0; i < 2000 && !server_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      });
  ASSERT_TRUE(read_ended.has_value());
  EXPECT_TRUE(*read_ended) << "the socket stayed open: the session's read never ended";
}

}  // namespace
}  // namespace zavrik_agent::ws_server
