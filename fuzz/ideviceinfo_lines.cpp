// `ideviceinfo` output: the all-values dump applied to a device record, the battery domain's
// level, and the value readers behind them (Base64, region, colour). The record keeps its
// UDID, and its dashboard object is written whatever bytes the phone sent.
#include "core/json_text.hpp"
#include "fuzz_check.hpp"
#include "ws_server/protocol.hpp"
#include "ios/lockdown/macos/facts.hpp"

namespace {

namespace macos = zavrik_agent::ios::lockdown::macos;

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t j = 0; j < 3; ++j)
      group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) out.push_back(j <= n ? alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = zavrik_agent::fuzz::as_text(data, size);
  const std::string udid = "00008110-001A2C3E0E38801E";
  macos::DeviceInfo info(udid);
  auto codes = macos::apply_ideviceinfo_values(info, text);
  FUZZ_CHECK(info.udid == udid);
  (void)macos::colour_from_code(codes.product_type, codes.colour_code);
  if (auto level = macos::battery_level_from_output(text)) info.battery_level = *level;
  auto object = zavrik_agent::ws_server::device_object(info);
  FUZZ_CHECK(object.size() == 24);
  (void)zavrik_agent::core::to_json_text(object);

  // Base64 has one spelling per byte string, so what decodes encodes back to the input.
  if (auto bytes = macos::decode_base64(text)) FUZZ_CHECK(base64(*bytes) == text);
  if (macos::fmip_locked_from_value(text)) FUZZ_CHECK(text == "WUVT");
  (void)macos::region_from_value(text);
  return 0;
}
