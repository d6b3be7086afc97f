#pragma once
// The client side of usbmuxd's property-list protocol: open, frame, list devices, read a pairing
// record, connect to a device port. After a successful Connect the socket is a plain byte tunnel to that port.

#include <boost/asio/generic/stream_protocol.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/outcome.hpp"
#include "core/plist.hpp"
#include "ios/syscfg/io_bound.hpp"
#include "ios/syscfg/usbmux_proto.hpp"

namespace zavrik_agent::ios::syscfg {

// usbmuxd listens on a Unix socket, or on TCP when redirected; one socket type serves both.
using usbmux_stream = asio::generic::stream_protocol::socket;

inline constexpr std::string_view USBMUXD_DEFAULT_PATH = "/var/run/usbmuxd";

// Where usbmuxd is reached.
struct usbmuxd_address {
  bool is_unix = true;
  std::string path;      // Unix socket path
  std::string host;      // TCP host (brackets of an IPv6 literal removed)
  std::uint16_t port = 0;
  std::string display;   // as named in error texts: the path, or HOST:PORT
};

// USBMUXD_SOCKET_ADDRESS's value (none or empty: the default path). Accepts libimobiledevice's
// "UNIX:/path", go-ios's "unix:///path", a bare "/path", and "HOST:PORT" for TCP.
core::outcome<usbmuxd_address> parse_usbmuxd_address(std::optional<std::string_view> env);

// One open usbmuxd connection, owned by exactly one task.
struct UsbmuxConnection {
  usbmux_stream stream;
  std::uint32_t tag = 1;  // goes into the next message sent, then grows by one (wrapping)
  std::chrono::milliseconds io_limit = SYSCFG_STEP_LIMIT;  // bounds each read and write of a message
};

// Connects to usbmuxd at the address USBMUXD_SOCKET_ADDRESS names, else "/var/run/usbmuxd".
// `io_limit` bounds the connect, and then each read and write on the connection.
awaitable<core::outcome<UsbmuxConnection>> usbmux_open(std::chrono::milliseconds io_limit = SYSCFG_STEP_LIMIT);
awaitable<core::outcome<UsbmuxConnection>> usbmux_open(const usbmuxd_address& address,
                                                       std::chrono::milliseconds io_limit = SYSCFG_STEP_LIMIT);

// Writes one message (header, then `dict` as XML) and advances the tag.
awaitable<core::outcome<void>> usbmux_send(UsbmuxConnection& conn, const core::plist::value& dict);
// Reads exactly one message and returns its parsed body (XML or binary).
awaitable<core::outcome<core::plist::value>> usbmux_recv(UsbmuxConnection& conn);

// Asks usbmuxd to connect the socket to `port` (host byte order) on the device. On success the
// returned connection is a byte tunnel and must carry no usbmuxd message any more; on failure the
// connection is closed.
awaitable<core::outcome<UsbmuxConnection>> usbmux_connect(UsbmuxConnection conn, std::uint64_t device_id,
                                                          std::uint16_t port);

// One ReadPairRecord exchange: the record's bytes, or none when usbmuxd has none for `udid`
// or answers in any other shape. Only transport failures are errors.
awaitable<core::outcome<std::optional<std::string>>> usbmux_read_pair_record(UsbmuxConnection& conn,
                                                                               std::string udid);

// One ListDevices exchange; the connection stays usable for a Connect afterwards.
awaitable<core::outcome<std::vector<UsbmuxDevice>>> usbmux_list_devices(UsbmuxConnection& conn);

}  // namespace zavrik_agent::ios::syscfg
