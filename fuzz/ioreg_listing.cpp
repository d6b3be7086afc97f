// The USB registry listing (`ioreg -p IOUSB -l`) and idevice_id's UDID lines: every phone
// found carries an "ioreg:" UDID with a non-empty serial and needs pairing.
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "ws_server/protocol.hpp"
#include "ios/lockdown/macos/listing.hpp"

namespace macos = zavrik_agent::ios::lockdown::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = zavrik_agent::fuzz::as_text(data, size);
  for (const auto& d : macos::devices_from_ioreg(text)) {
    FUZZ_CHECK(d.udid.starts_with("ioreg:") && d.udid.size() > 6);
    FUZZ_CHECK(d.needs_pairing);
    (void)zavrik_agent::core::to_json_text(zavrik_agent::ws_server::device_object(d));
  }
  for (auto line : zavrik_agent::core::split_lines(text)) {
    if (auto value = macos::ioreg_quoted_value(line)) {
      FUZZ_CHECK(!value->empty());
      FUZZ_CHECK(line.find(*value) != std::string_view::npos);
    }
  }
  for (const auto& udid : macos::udids_from_output(text)) {
    FUZZ_CHECK(!udid.empty());
    FUZZ_CHECK(zavrik_agent::core::trim(udid) == udid);
  }
  return 0;
}
