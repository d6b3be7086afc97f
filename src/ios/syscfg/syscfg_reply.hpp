#pragma once
// The pure steps of the SysCfg query: finding the phone in usbmuxd's list and reading the
// diagnostics relay's reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "core/plist.hpp"
#include "ios/syscfg/syscfg.hpp"
#include "ios/syscfg/usbmux_proto.hpp"

namespace zavrik_agent::ios::syscfg {

// The DeviceID of the first device whose serial number equals `udid`, as written or with every
// "-" removed from both; exact and case-sensitive. "Device {} not found in usbmuxd device list".
core::outcome<std::uint64_t> find_device_id(const std::vector<UsbmuxDevice>& devices, std::string_view udid);

// A SysCfg value as stored: texts as they are, data as lossy UTF-8 trimmed of NULs and white space;
// then only the characters 0x21..0x7E; none for other types and for fewer than 4 characters.
std::optional<std::string> clean_syscfg_value(core::plist::node_ref value);

// The entries of a "SysCfgDict" reply, with its status and shape checked.
core::outcome<SysCfgInfo> parse_syscfg_reply(core::plist::node_ref reply);

}  // namespace zavrik_agent::ios::syscfg
