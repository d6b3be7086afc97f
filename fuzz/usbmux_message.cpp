// One message from usbmuxd as the client reads it: the 16-byte header, a body of the size it
// announces, that body as a property list, then the ListDevices and Connect reply readers.
#include <cstring>

#include "fuzz_check.hpp"
#include "ios/syscfg/syscfg_reply.hpp"
#include "ios/syscfg/usbmux_proto.hpp"

namespace syscfg = zavrik_agent::ios::syscfg;
namespace plist = zavrik_agent::core::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < syscfg::USBMUX_HEADER_SIZE) return 0;
  std::array<unsigned char, syscfg::USBMUX_HEADER_SIZE> head{};
  std::memcpy(head.data(), data, head.size());
  auto header = syscfg::decode_usbmux_header(head);
  FUZZ_CHECK(syscfg::encode_usbmux_header(header) == head);

  auto body_size = syscfg::usbmux_body_size(header);
  if (!body_size) {
    FUZZ_CHECK(header.length < syscfg::USBMUX_HEADER_SIZE ||
               header.length - syscfg::USBMUX_HEADER_SIZE > syscfg::USBMUX_MAX_BODY);
    return 0;
  }
  FUZZ_CHECK(*body_size == header.length - syscfg::USBMUX_HEADER_SIZE);
  FUZZ_CHECK(*body_size <= syscfg::USBMUX_MAX_BODY);
  auto rest = zavrik_agent::fuzz::as_text(data, size).substr(syscfg::USBMUX_HEADER_SIZE);
  if (rest.size() < *body_size) return 0;  // the peer closed before the whole body came
  auto reply = plist::value::parse(rest.substr(0, *body_size));
  if (!reply) return 0;

  (void)syscfg::check_connect_reply(reply->ref());
  auto devices = syscfg::parse_list_devices_reply(reply->ref());
  if (!devices) return 0;
  for (const auto& d : *devices) {
    // Each listed phone is found again by its serial number, as the query looks it up.
    auto id = syscfg::find_device_id(*devices, d.serial_number);
    FUZZ_CHECK(id.has_value());
  }
  return 0;
}
