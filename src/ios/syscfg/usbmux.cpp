#include "ios/syscfg/usbmux.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>


#include "core/env.hpp"
#include "core/text.hpp"

namespace zavrik_agent::ios::syscfg {

core::outcome<usbmuxd_address> parse_usbmuxd_address(std::optional<std::string_view> env) {
  usbmuxd_address a;
  std::string_view v = env.value_or("");
  auto unix_at = [&](std::string_view path) -> core::outcome<usbmuxd_address> {
    if (path.empty()) return core::fail(fmt::format("usbmuxd connect ({}): no socket path", v));
    a.is_unix = true;
    a.path = std::string(path);
    a.display = a.path;
    return a;
  };
  if (v.empty()) return unix_at(USBMUXD_DEFAULT_PATH);
  if (v.starts_with("UNIX:")) return unix_at(v.substr(5));
  if (v.starts_with("unix://")) return unix_at(v.substr(7));
  if (v.starts_with("/")) return unix_at(v);

  auto colon = v.rfind(':');
  auto port = colon == std::string_view::npos ? std::nullopt : core::parse_u32(v.substr(colon + 1));
  std::string_view host = colon == std::string_view::npos ? std::string_view() : v.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!port || *port == 0 || *port > 65535 || host.empty()) {
    return core::fail(fmt::format("usbmuxd connect ({}): invalid address, expected HOST:PORT or a socket path", v));
  }
  a.is_unix = false;
  a.host = std::string(host);
  a.port = static_cast<std::uint16_t>(*port);
  a.display = std::string(v);
  return a;
}

namespace {

// Asio throws for a path longer than sockaddr_un holds; that is bad input here, not a bug.
asio::generic::stream_protocol::endpoint unix_endpoint(const std::string& path, boost::system::error_code& ec) {
  try {
    return asio::generic::stream_protocol::endpoint{asio::local::stream_protocol::endpoint(path)};
  } catch (const boost::system::system_error& e) {
    ec = e.code();
    return {};
  }
}

}  // namespace

awaitable<core::outcome<UsbmuxConnection>> usbmux_open(std::chrono::milliseconds io_limit) {
  auto env = core::env_bytes("USBMUXD_SOCKET_ADDRESS");
  auto address = parse_usbmuxd_address(env);
  if (!address) co_return address.take_failure();
  co_return co_await usbmux_open(*address, io_limit);
}

awaitable<core::outcome<UsbmuxConnection>> usbmux_open(const usbmuxd_address& address,
                                                       std::chrono::milliseconds io_limit) {
  auto ex = co_await asio::this_coro::executor;
  usbmux_stream stream(ex);
  boost::system::error_code ec;
  if (address.is_unix) {
    auto ep = unix_endpoint(address.path, ec);
    if (!ec) std::tie(ec) = co_await within_bound(io_limit, stream.async_connect(ep, asio::as_tuple(use_awaitable)));
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await within_bound(
        io_limit, resolver.async_resolve(address.host, std::to_string(address.port),
                                         asio::ip::tcp::resolver::numeric_service, asio::as_tuple(use_awaitable)));
    ec = rec;
    if (!ec) {
      // First address that accepts wins, as a TCP client would try them.
      ec = asio::error::host_not_found;
      for (const auto& entry : results) {
        stream.close();
        asio::generic::stream_protocol::endpoint ep{entry.endpoint()};
        std::tie(ec) = co_await within_bound(io_limit, stream.async_connect(ep, asio::as_tuple(use_awaitable)));
        if (!ec) break;
      }
    }
  }
  if (ec) {
    co_return core::fail(fmt::format("usbmuxd connect ({}): {}", address.display, io_error_text(ec, io_limit)));
  }
  co_return UsbmuxConnection{std::move(stream), 1, io_limit};
}

awaitable<core::outcome<void>> usbmux_send(UsbmuxConnection& conn, const core::plist::value& dict) {
  auto xml = dict.to_xml();
  if (!xml) co_return core::fail(fmt::format("usbmuxd plist serialize: {}", xml.error()));
  usbmux_header h;
  h.length = static_cast<std::uint32_t>(USBMUX_HEADER_SIZE + xml->size());
  h.tag = conn.tag++;
  auto head = encode_usbmux_header(h);
  const auto limit = conn.io_limit;
  auto [ec, n] =
      co_await within_bound(limit, asio::async_write(conn.stream, asio::buffer(head), asio::as_tuple(use_awaitable)));
  if (ec) co_return core::fail(fmt::format("usbmuxd write hdr: {}", io_error_text(ec, limit)));
  std::tie(ec, n) =
      co_await within_bound(limit, asio::async_write(conn.stream, asio::buffer(*xml), asio::as_tuple(use_awaitable)));
  if (ec) co_return core::fail(fmt::format("usbmuxd write body: {}", io_error_text(ec, limit)));
  co_return core::outcome<void>{};
}

awaitable<core::outcome<core::plist::value>> usbmux_recv(UsbmuxConnection& conn) {
  std::array<unsigned char, USBMUX_HEADER_SIZE> head{};
  const auto limit = conn.io_limit;
  auto [ec, n] =
      co_await within_bound(limit, asio::async_read(conn.stream, asio::buffer(head), asio::as_tuple(use_awaitable)));
  if (ec) co_return core::fail(fmt::format("usbmuxd read hdr: {}", io_error_text(ec, limit)));
  auto size = usbmux_body_size(decode_usbmux_header(head));
  if (!size) co_return size.take_failure();
  std::string body(*size, '\0');
  if (!body.empty()) {
    std::tie(ec, n) =
        co_await within_bound(limit, asio::async_read(conn.stream, asio::buffer(body), asio::as_tuple(use_awaitable)));
    if (ec) co_return core::fail(fmt::format("usbmuxd read body: {}", io_error_text(ec, limit)));
  }
  auto parsed = core::plist::value::parse(body);
  if (!parsed) co_return core::fail(fmt::format("usbmuxd plist parse: {}", parsed.error()));
  co_return std::move(*parsed);
}

awaitable<core::outcome<UsbmuxConnection>> usbmux_connect(UsbmuxConnection conn, std::uint64_t device_id,
                                                          std::uint16_t port) {
  if (auto sent = co_await usbmux_send(conn, connect_request(device_id, port)); !sent) co_return sent.take_failure();
  auto reply = co_await usbmux_recv(conn);
  if (!reply) co_return reply.take_failure();
  if (auto ok = check_connect_reply(reply->ref()); !ok) co_return ok.take_failure();
  co_return std::move(conn);
}

awaitable<core::outcome<std::optional<std::string>>> usbmux_read_pair_record(UsbmuxConnection& conn,
                                                                               std::string udid) {
  if (auto sent = co_await usbmux_send(conn, read_pair_record_request(udid)); !sent) co_return sent.take_failure();
  auto reply = co_await usbmux_recv(conn);
  if (!reply) co_return reply.take_failure();
  co_return parse_read_pair_record_reply(reply->ref());
}

awaitable<core::outcome<std::vector<UsbmuxDevice>>> usbmux_list_devices(UsbmuxConnection& conn) {
  if (auto sent = co_await usbmux_send(conn, list_devices_request()); !sent) co_return sent.take_failure();
  auto reply = co_await usbmux_recv(conn);
  if (!reply) co_return reply.take_failure();
  co_return parse_list_devices_reply(reply->ref());
}

}  // namespace zavrik_agent::ios::syscfg
