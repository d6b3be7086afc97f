#include "ios/companion/client.hpp"

#include <boost/asio/write.hpp>

#include <utility>

#include "core/cancel.hpp"
#include "core/text.hpp"

namespace zavrik_agent::ios::companion {

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

awaitable<line_read> line_reader::read_line() {
  char chunk[LINE_BUFFER_BYTES];
  while (true) {
    auto nl = pending_.find('\n');
    if (discarding_) {
      // The tail of an over-long line is dropped as it arrives, up to its line feed.
      if (nl == std::string::npos) {
        pending_.clear();
      } else {
        pending_.erase(0, nl + 1);
        discarding_ = false;
        continue;
      }
    } else if (nl != std::string::npos) {
      if (nl > MAX_LINE_BYTES) {
        pending_.erase(0, nl + 1);
        co_return line_read{line_read::too_long{}};
      }
      std::string text = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!core::is_valid_utf8(text)) co_return line_read{line_read::failed{"stream did not contain valid UTF-8"}};
      co_return line_read{line_read::line{std::move(text)}};
    } else if (pending_.size() > MAX_LINE_BYTES) {
      pending_.clear();
      discarding_ = true;
      co_return line_read{line_read::too_long{}};
    }
    // Once the peer has closed, nothing more can come: no read waits for it.
    if (ended_) co_return line_read{line_read::end_of_stream{}};
    auto [ec, n] = co_await socket_->async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    core::rethrow_if_cancelled(ec);
    if (ec == asio::error::eof) {
      ended_ = true;
      // A last line without its line feed still counts (an app that writes its result and
      // closes); it is no longer than any other line, the check above saw to that.
      std::string text = std::exchange(pending_, {});
      if (text.empty() || std::exchange(discarding_, false)) co_return line_read{line_read::end_of_stream{}};
      if (!core::is_valid_utf8(text)) co_return line_read{line_read::failed{"stream did not contain valid UTF-8"}};
      co_return line_read{line_read::line{std::move(text)}};
    }
    if (ec) co_return line_read{line_read::failed{os_error_text(ec)}};
    pending_.append(chunk, n);
  }
}

line_writer::~line_writer() {
  if (!socket_) return;
  boost::system::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<core::outcome<void>> line_writer::write_all(std::string bytes) {
  if (failed_) co_return core::fail(*failed_);
  auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(bytes), asio::as_tuple(use_awaitable));
  core::rethrow_if_cancelled(ec);
  if (ec) {
    failed_ = os_error_text(ec);
    co_return core::fail(*failed_);
  }
  co_return core::outcome<void>{};
}

CompanionClient CompanionClient::over(tcp::socket socket) {
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  CompanionClient client;
  client.reader.emplace(shared);
  client.writer.emplace(shared);
  return client;
}

}  // namespace zavrik_agent::ios::companion
