#include "ios/syscfg/usbmux_proto.hpp"

#include <fmt/format.h>

namespace zavrik_agent::ios::syscfg {
namespace {

void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

std::array<unsigned char, USBMUX_HEADER_SIZE> encode_usbmux_header(const usbmux_header& h) {
  std::array<unsigned char, USBMUX_HEADER_SIZE> out{};
  put_le32(out.data(), h.length);
  put_le32(out.data() + 4, h.version);
  put_le32(out.data() + 8, h.type);
  put_le32(out.data() + 12, h.tag);
  return out;
}

usbmux_header decode_usbmux_header(const std::array<unsigned char, USBMUX_HEADER_SIZE>& b) {
  return usbmux_header{get_le32(b.data()), get_le32(b.data() + 4), get_le32(b.data() + 8), get_le32(b.data() + 12)};
}

core::outcome<std::size_t> usbmux_body_size(const usbmux_header& h) {
  if (h.length < USBMUX_HEADER_SIZE) return core::fail(fmt::format("usbmuxd: bad header length {}", h.length));
  std::size_t body = h.length - USBMUX_HEADER_SIZE;
  if (body > USBMUX_MAX_BODY) return core::fail(fmt::format("usbmuxd read body: message too large ({} bytes)", h.length));
  return body;
}

core::plist::value list_devices_request() {
  using core::plist::value;
  auto d = value::dict();
  d.set("MessageType", value::string("ListDevices"));
  d.set("ClientVersionString", value::string(USBMUX_PROG_NAME));
  d.set("ProgName", value::string(USBMUX_PROG_NAME));
  return d;
}

core::plist::value connect_request(std::uint64_t device_id, std::uint16_t port) {
  using core::plist::value;
  auto d = value::dict();
  d.set("MessageType", value::string("Connect"));
  d.set("DeviceID", value::integer(device_id));
  d.set("PortNumber", value::integer(swap_port(port)));
  d.set("ProgName", value::string(USBMUX_PROG_NAME));
  return d;
}

core::plist::value read_pair_record_request(std::string_view udid) {
  using core::plist::value;
  auto d = value::dict();
  d.set("MessageType", value::string("ReadPairRecord"));
  d.set("PairRecordID", value::string(udid));
  d.set("ClientVersionString", value::string(USBMUX_PROG_NAME));
  d.set("ProgName", value::string(USBMUX_PROG_NAME));
  return d;
}

std::optional<std::string> parse_read_pair_record_reply(core::plist::node_ref reply) {
  if (!reply.is_dict()) return std::nullopt;
  // A refusal is {"MessageType": "Result", "Number": N}; it has no record whatever N says.
  auto record = reply.get("PairRecordData").data_value();
  if (!record || record->empty()) return std::nullopt;
  return record;
}

core::outcome<std::vector<UsbmuxDevice>> parse_list_devices_reply(core::plist::node_ref reply) {
  if (!reply.is_dict()) return core::fail("ListDevices: response not a dict");
  auto list = reply.get("DeviceList");
  if (list.type() != core::plist::kind::array) return core::fail("ListDevices: no DeviceList key");
  std::vector<UsbmuxDevice> out;
  for (const auto& entry : list.elements()) {
    if (!entry.is_dict()) continue;
    auto id = entry.get("DeviceID").uint_value();
    auto props = entry.get("Properties");
    if (!id || !props.is_dict()) continue;
    // A missing ConnectionType counts as USB; network-attached entries are not ours to reach.
    auto type = props.get("ConnectionType").string_value().value_or("USB");
    if (type != "USB") continue;
    out.push_back(UsbmuxDevice{*id, props.get("SerialNumber").string_value().value_or("")});
  }
  return out;
}

core::outcome<void> check_connect_reply(core::plist::node_ref reply) {
  auto number = reply.get("Number").uint_value();
  if (!number) return core::fail("Connect: no Number in response");
  if (*number != 0) return core::fail(fmt::format("usbmuxd Connect refused: code {}", *number));
  return {};
}

}  // namespace zavrik_agent::ios::syscfg
