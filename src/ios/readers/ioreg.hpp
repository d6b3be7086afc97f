#pragma once
// Single facts read with the device tools for the component check and the device facts: one lockdown value
// through ideviceinfo, and the battery serial from its IORegistry entry. None of these
// writes a log line: an unavailable tool or value is simply none.

#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/plist.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::readers {

// `ideviceinfo -u UDID -k KEY`: the trimmed value; none when the tool cannot start,
// fails, or prints only white space.
awaitable<std::optional<std::string>> ideviceinfo_key(const std::string& udid, const std::string& key,
                                                      tool_runner& tools);

// The "IORegistry" entry of an idevicediagnostics reply; none unless `reply` is a
// dictionary holding that key. The caller checks that the entry is itself a dictionary.
core::plist::node_ref ioregistry_dict(const core::plist::node_ref& reply);

// The text "Serial" of `idevicediagnostics -u UDID ioregentry AppleSmartBattery`,
// unchanged; none when anything on the way is missing or unusable.
awaitable<std::optional<std::string>> battery_serial_from_ioreg(const std::string& udid, tool_runner& tools);

}  // namespace zavrik_agent::ios::readers
