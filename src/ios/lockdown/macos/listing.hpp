#pragma once
// Which phones are connected: the UDIDs printed by idevice_id, each read by the facts
// reader; when idevice_id yields none, the iPhones of the macOS USB registry (ioreg),
// reported under "ioreg:" and their USB serial and marked as needing pairing.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::lockdown::macos {

// One record per connected phone, in the order the source listed them. Never fails. The
// device tools run through `tools`, ioreg through `tools.host_commands()`.
// `stop`, when given, is asked before each phone is read; once it says yes, the records read
// so far are returned (a caller whose listener has gone wastes no more tool runs).
awaitable<std::vector<DeviceInfo>> list_ios_devices(tool_runner& tools, std::function<bool()> stop = {});

// The next UDID from idevice_id's lines: the next line trimmed, skipping blank lines;
// consumes the lines it looked at. None at the end.
std::optional<std::string> next_udid_line(std::span<const std::string_view>& lines);

// Every UDID of idevice_id's standard output, in order (a repeated UDID stays repeated).
std::vector<std::string> udids_from_output(std::string_view output);

// The quoted value of a USB registry line such as `"USB Serial Number" = "ABC"`;
// none when there is no ` = ` before a quote, or the value is empty.
std::optional<std::string> ioreg_quoted_value(std::string_view line);

// Appends a record when the block describes an iPhone with a USB serial number.
void device_from_ioreg_block(std::span<const std::string_view> block, std::vector<DeviceInfo>& out);

// The records of every iPhone in a USB registry listing (`ioreg -p IOUSB -l`), cut into
// blocks at each "+-o " line.
std::vector<DeviceInfo> devices_from_ioreg(std::string_view listing);

}  // namespace zavrik_agent::ios::lockdown::macos
