#include "ios/syscfg/syscfg_reply.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"

namespace zavrik_agent::ios::syscfg {
namespace {

std::string without_dashes(std::string_view s) {
  std::string out(s);
  out.erase(std::remove(out.begin(), out.end(), '-'), out.end());
  return out;
}

std::string_view trim_nul(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace

core::outcome<std::uint64_t> find_device_id(const std::vector<UsbmuxDevice>& devices, std::string_view udid) {
  const std::string bare = without_dashes(udid);
  for (const auto& d : devices) {
    if (d.serial_number == udid || without_dashes(d.serial_number) == bare) return d.device_id;
  }
  return core::fail(fmt::format("Device {} not found in usbmuxd device list", udid));
}

std::optional<std::string> clean_syscfg_value(core::plist::node_ref value) {
  std::string text;
  if (auto s = value.string_value()) {
    text = std::move(*s);
  } else if (auto d = value.data_value()) {
    // Serials are stored as fixed-width data, padded with NULs.
    std::string decoded = core::lossy_utf8(*d);
    text = std::string(core::trim(trim_nul(decoded)));
    if (text.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::string printable;
  for (unsigned char c : text) {
    if (c >= 0x21 && c <= 0x7E) printable += static_cast<char>(c);
  }
  if (printable.size() < 4) return std::nullopt;
  return printable;
}

core::outcome<SysCfgInfo> parse_syscfg_reply(core::plist::node_ref reply) {
  if (!reply.is_dict()) return core::fail("SysCfgDict: response is not a dict");
  // A missing Status, or one of another type, is accepted.
  if (auto status = reply.get("Status").string_value(); status && *status != "Success") {
    return core::fail(fmt::format("SysCfgDict: status={}", *status));
  }
  auto dict = reply.get("Diagnostics").get("SysCfgDict");
  if (!dict.is_dict()) return core::fail("SysCfgDict: Diagnostics/SysCfgDict not found in response");
  SysCfgInfo info;
  for (const auto& [key, value] : dict.items()) {
    if (auto cleaned = clean_syscfg_value(value)) info.entries[key] = std::move(*cleaned);
  }
  return info;
}

}  // namespace zavrik_agent::ios::syscfg
