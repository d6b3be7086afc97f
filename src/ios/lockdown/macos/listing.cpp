/*
 * Finds the connected phones by two routes. First, `idevice_id -l` gives UDIDs, and
 * read_device_info fills in each one in turn. When that yields nothing for any reason, the ioreg
 * USB listing is cut into blocks, and each iPhone block that has a serial becomes a record keyed
 * "ioreg:" plus that serial and flagged as needing pairing. The parsing helpers are pure and work
 * on string views into the tool's output, so the split lines must outlive the spans handed down. A
 * failure of either tool is logged and becomes an empty list, not an error.
 */
#include "ios/lockdown/macos/listing.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "ios/lockdown/macos/facts.hpp"
#include "ios/lockdown/macos/log_target.hpp"

namespace zavrik_agent::ios::lockdown::macos {

namespace {

spdlog::logger& log() { return core::logger(macos::LOG_TARGET); }

// The USB registry prefix of a phone known only by its USB serial number.
constexpr std::string_view ioreg_udid_prefix = "ioreg:";

// An empty result here, whether from a missing tool, a failed run or output with no UDIDs, is what
// sends list_ios_devices to the USB registry.
awaitable<std::vector<std::string>> udids_from_idevice_id(tool_runner& tools) {
  auto run = co_await tools.run("idevice_id", {"-l"});
  if (!run) {
    log().warn("idevice_id non disponibile (brew install libimobiledevice): {}", run.error());
    co_return std::vector<std::string>{};
  }
  // A failed run logs its stderr only when that text is not blank, so a failure with empty stderr
  // stays silent.
  if (!run->success()) {
    auto err = run->stderr_text();
    auto trimmed = core::trim(err);
    if (!trimmed.empty()) log().warn("idevice_id -l: {}", core::log_safe(trimmed));
    co_return std::vector<std::string>{};
  }
  co_return udids_from_output(run->stdout_text());
}

awaitable<std::vector<DeviceInfo>> devices_from_usb_registry(tool_runner& tools) {
  // ioreg is a macOS system command, never shipped in the tools folder.
  auto run = co_await tools.host_commands().run("ioreg", {"-p", "IOUSB", "-l"});
  if (!run) {
    log().warn("ioreg non disponibile: {}", run.error());
    co_return std::vector<DeviceInfo>{};
  }
  // The exit status says nothing useful here; a listing we cannot decode is no listing.
  if (!core::is_valid_utf8(run->stdout_bytes)) co_return std::vector<DeviceInfo>{};
  auto devices = devices_from_ioreg(run->stdout_bytes);
  if (!devices.empty()) {
    log().debug("Device iOS (via ioreg, libimobiledevice non disponibile o device non paired): {}",
                devices.size());
  }
  co_return devices;
}

}  // namespace

// Advances the caller's span past every line it inspected, including the one returned, so repeated
// calls walk the lines exactly once; for {"", "  ab  ", "cd"} it returns "ab" and leaves {"cd"}.
std::optional<std::string> next_udid_line(std::span<const std::string_view>& lines) {
  while (!lines.empty()) {
    auto line = core::trim(lines.front());
    lines = lines.subspan(1);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::vector<std::string> udids_from_output(std::string_view output) {
  // `all` owns the views that `rest` points into, so it must stay alive for the whole loop.
  auto all = core::split_lines(output);
  std::span<const std::string_view> rest(all);
  std::vector<std::string> udids;
  while (auto udid = next_udid_line(rest)) udids.push_back(std::move(*udid));
  return udids;
}

// For `"USB Serial Number" = "ABC"` the value starts just after the separator and ends at the last
// quote on the line, giving "ABC"; for `= ""` the last quote sits at the start, which gives none.
std::optional<std::string> ioreg_quoted_value(std::string_view line) {
  constexpr std::string_view separator = "\" = \"";
  auto at = line.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + separator.size();
  auto last_quote = line.rfind('"');
  if (last_quote == std::string_view::npos || last_quote <= start) return std::nullopt;
  return std::string(line.substr(start, last_quote - start));
}

// Two passes: the first confirms the block is an iPhone, and the second takes the name and serial,
// where a later matching line overwrites an earlier one; the name stays "iPhone" when no
// product-name line parses.
void device_from_ioreg_block(std::span<const std::string_view> block, std::vector<DeviceInfo>& out) {
  bool is_iphone = false;
  for (auto line : block) {
    if (line.find("\"SupportsIPhoneOS\" = Yes") != std::string_view::npos) {
      is_iphone = true;
      break;
    }
  }
  if (!is_iphone) return;

  std::string name = "iPhone";
  std::string serial;
  for (auto line : block) {
    if (line.find("\"USB Product Name\"") != std::string_view::npos ||
        line.find("\"kUSBProductString\"") != std::string_view::npos) {
      if (auto v = ioreg_quoted_value(line)) name = std::move(*v);
    }
    if (line.find("\"USB Serial Number\"") != std::string_view::npos) {
      if (auto v = ioreg_quoted_value(line)) serial = std::move(*v);
    }
  }
  // Without a serial there is nothing to build the record's identifier from, so the block is
  // dropped.
  if (serial.empty()) return;

  DeviceInfo d(std::string(ioreg_udid_prefix) + serial);
  d.model = std::move(name);
  d.needs_pairing = true;
  out.push_back(std::move(d));
}

std::vector<DeviceInfo> devices_from_ioreg(std::string_view listing) {
  auto lines = core::split_lines(listing);
  std::vector<DeviceInfo> devices;
  std::size_t block_start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("+-o ") != std::string_view::npos) {
      device_from_ioreg_block(std::span(lines).subspan(block_start, i - block_start), devices);
      block_start = i;
    }
  }
  // The last entry runs to the end of the listing and is handled here.
  device_from_ioreg_block(std::span(lines).subspan(block_start), devices);
  return devices;
}

awaitable<std::vector<DeviceInfo>> list_ios_devices(tool_runner& tools, std::function<bool()> stop) {
  auto udids = co_await udids_from_idevice_id(tools);
  // ioreg is consulted only when idevice_id gave no UDID at all; otherwise its phones are never
  // looked for.
  if (udids.empty()) co_return co_await devices_from_usb_registry(tools);

  std::vector<DeviceInfo> devices;
  devices.reserve(udids.size());
  // Strictly one phone after another, never two reads at once.
  for (auto& udid : udids) {
    // Checked before each read: with three UDIDs and `stop` turning true after the first read, one
    // record comes back.
    if (stop && stop()) co_return devices;
    DeviceInfo d(std::move(udid));
    // The record is filled in place, and it is appended whatever this read managed to find, since
    // nothing it returns is checked.
    co_await read_device_info(d, tools);
    devices.push_back(std::move(d));
  }
  log().debug("Device iOS (via idevice_id): {}", devices.size());
  co_return devices;
}

}  // namespace zavrik_agent::ios::lockdown::macos
