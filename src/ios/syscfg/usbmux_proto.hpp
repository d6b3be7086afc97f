#pragma once
// The usbmuxd wire format: a 16-byte header, then a property-list body.
// Pure functions over bytes and property lists, so the protocol can be tested without a socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "core/plist.hpp"

namespace zavrik_agent::ios::syscfg {

inline constexpr std::size_t USBMUX_HEADER_SIZE = 16;
inline constexpr std::uint32_t USBMUX_VERSION = 1;
inline constexpr std::uint32_t USBMUX_TYPE_PLIST = 8;

// Four unsigned 32-bit integers, little-endian, in front of every message in both directions.
struct usbmux_header {
  std::uint32_t length = 0;   // 16 + body bytes: the header counts itself
  std::uint32_t version = USBMUX_VERSION;  // always 1 when sent; ignored when read
  std::uint32_t type = USBMUX_TYPE_PLIST;  // 8 = property list; ignored when read
  std::uint32_t tag = 0;      // the connection's tag when sent; replies are not matched against it
};

// A peer's header may claim any length; bodies above this are refused instead of allocated.
inline constexpr std::uint32_t USBMUX_MAX_BODY = 64u << 20;

// "zavrik-agent", the agent's process name, sent as ClientVersionString and ProgName.
inline constexpr std::string_view USBMUX_PROG_NAME = "zavrik-agent";

std::array<unsigned char, USBMUX_HEADER_SIZE> encode_usbmux_header(const usbmux_header& h);
usbmux_header decode_usbmux_header(const std::array<unsigned char, USBMUX_HEADER_SIZE>& bytes);

// Body size announced by a received header: "usbmuxd: bad header length {}" below 16,
// "usbmuxd read body: message too large ({} bytes)" above the cap.
core::outcome<std::size_t> usbmux_body_size(const usbmux_header& h);

// usbmuxd wants the port in network byte order inside the integer: 62078 -> 32498.
constexpr std::uint16_t swap_port(std::uint16_t port) {
  return static_cast<std::uint16_t>((port >> 8) | (port << 8));
}

// Requests, with their keys in the order the writer emits them.
core::plist::value list_devices_request();
core::plist::value connect_request(std::uint64_t device_id, std::uint16_t port);
// Asks for the pairing record usbmuxd keeps for the phone `udid` (a Mac keeps them in
// /var/db/lockdown, which only root reads; usbmuxd hands them to its clients).
core::plist::value read_pair_record_request(std::string_view udid);

// One usable ListDevices entry.
struct UsbmuxDevice {
  std::uint64_t device_id = 0;
  std::string serial_number;  // empty when missing or not a text
};

// The USB entries of a ListDevices reply, in reply order.
core::outcome<std::vector<UsbmuxDevice>> parse_list_devices_reply(core::plist::node_ref reply);

// A ReadPairRecord reply: the record's bytes from a non-empty data "PairRecordData". A refusal
// ({"Number": 2} when usbmuxd has no record) and every other shape are none.
std::optional<std::string> parse_read_pair_record_reply(core::plist::node_ref reply);

// A Connect reply: success for "Number" 0, else the refusal's error text.
core::outcome<void> check_connect_reply(core::plist::node_ref reply);

}  // namespace zavrik_agent::ios::syscfg
