#pragma once
// The TCP link to the companion app on one phone: newline-delimited JSON in both directions.
//
// The connection is split into a reading half (a line reader with an 8 KiB buffer) and a
// writing half. Dropping the writer shuts down the sending direction; dropping the client
// closes the connection. Nothing else is kept between exchanges.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/asio.hpp"
#include "core/outcome.hpp"

namespace zavrik_agent::ios::companion {

using tcp = asio::ip::tcp;

// The app's port on the phone, and the first local port handed to a phone's link.
inline constexpr std::uint16_t COMPANION_PORT = 7654;
inline constexpr std::size_t LINE_BUFFER_BYTES = 8 * 1024;
// A line longer than this without a line feed ends the exchange; the reader never keeps more.
inline constexpr std::size_t MAX_LINE_BYTES = 1024 * 1024;

// An operating-system error as the link reports it: "Connection refused (os error 111)".
std::string os_error_text(const boost::system::error_code& ec);

// One read of the reading half.
struct line_read {
  struct line { std::string text; };     // without its line feed; valid UTF-8
  struct end_of_stream {};               // the peer closed; a last line without a line feed comes first
  struct too_long {};                    // more than MAX_LINE_BYTES before a line feed
  struct failed { std::string text; };   // the operating system's error, or invalid UTF-8
  std::variant<line, end_of_stream, too_long, failed> value;
};

class line_reader {
 public:
  explicit line_reader(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}
  // The next line. Cancelling the wait (a time-out) loses no byte already received.
  awaitable<line_read> read_line();

 private:
  std::shared_ptr<tcp::socket> socket_;
  std::string pending_;      // bytes received and not yet returned; at most MAX_LINE_BYTES + 8 KiB
  bool discarding_ = false;  // skipping the rest of an over-long line
  bool ended_ = false;       // the peer closed its side
};

class line_writer {
 public:
  explicit line_writer(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}
  line_writer(line_writer&&) noexcept = default;
  line_writer& operator=(line_writer&&) noexcept = default;
  ~line_writer();
  // Writes all of `bytes`; the failure is the operating system's error text. Once a write has
  // failed, every later one fails at once with the same text: the connection is dead, and
  // Asio's edge-triggered reactor would wait for ever for a writability it already reported.
  awaitable<core::outcome<void>> write_all(std::string bytes);

 private:
  std::shared_ptr<tcp::socket> socket_;
  std::optional<std::string> failed_;
};

struct CompanionClient {
  std::optional<line_reader> reader;
  std::optional<line_writer> writer;

  // Both halves over one connected socket.
  static CompanionClient over(tcp::socket socket);
};

}  // namespace zavrik_agent::ios::companion
