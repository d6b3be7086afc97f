#include "ios/syscfg/lockdown.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace zavrik_agent::ios::syscfg {
namespace {

template <class Stream>
awaitable<core::outcome<void>> send_frame(Stream& stream, const core::plist::value& dict,
                                          std::chrono::milliseconds limit) {
  auto xml = dict.to_xml();
  if (!xml) co_return core::fail(fmt::format("lockdown plist serialize: {}", xml.error()));
  auto len = encode_lockdown_length(static_cast<std::uint32_t>(xml->size()));
  auto [ec, n] =
      co_await within_bound(limit, asio::async_write(stream, asio::buffer(len), asio::as_tuple(use_awaitable)));
  if (ec) co_return core::fail(fmt::format("lockdown write len: {}", io_error_text(ec, limit)));
  std::tie(ec, n) =
      co_await within_bound(limit, asio::async_write(stream, asio::buffer(*xml), asio::as_tuple(use_awaitable)));
  if (ec) co_return core::fail(fmt::format("lockdown write body: {}", io_error_text(ec, limit)));
  co_return core::outcome<void>{};
}

template <class Stream>
awaitable<core::outcome<core::plist::value>> recv_frame(Stream& stream, std::chrono::milliseconds limit) {
  std::array<unsigned char, LOCKDOWN_LENGTH_SIZE> len{};
  auto [ec, n] =
      co_await within_bound(limit, asio::async_read(stream, asio::buffer(len), asio::as_tuple(use_awaitable)));
  if (ec) co_return core::fail(fmt::format("lockdown read len: {}", io_error_text(ec, limit)));
  auto size = lockdown_body_size(decode_lockdown_length(len));
  if (!size) co_return size.take_failure();
  std::string body(*size, '\0');
  if (!body.empty()) {
    std::tie(ec, n) =
        co_await within_bound(limit, asio::async_read(stream, asio::buffer(body), asio::as_tuple(use_awaitable)));
    if (ec) co_return core::fail(fmt::format("lockdown read body: {}", io_error_text(ec, limit)));
  }
  auto parsed = core::plist::value::parse(body);
  if (!parsed) co_return core::fail(fmt::format("lockdown plist parse: {}", parsed.error()));
  co_return std::move(*parsed);
}

}  // namespace

awaitable<core::outcome<void>> lockdown_send(usbmux_stream& s, const core::plist::value& d,
                                             std::chrono::milliseconds limit) {
  return send_frame(s, d, limit);
}
awaitable<core::outcome<void>> lockdown_send(tls_stream& s, const core::plist::value& d,
                                             std::chrono::milliseconds limit) {
  return send_frame(s, d, limit);
}
awaitable<core::outcome<core::plist::value>> lockdown_recv(usbmux_stream& s, std::chrono::milliseconds limit) {
  return recv_frame(s, limit);
}
awaitable<core::outcome<core::plist::value>> lockdown_recv(tls_stream& s, std::chrono::milliseconds limit) {
  return recv_frame(s, limit);
}

}  // namespace zavrik_agent::ios::syscfg
