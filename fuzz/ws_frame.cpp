// The dashboard's frame reader: parse_json on a text message, then the field readers the
// session uses. A frame that parses has a text form that parses back to the same frame, and
// each field reader agrees with the frame's own value.
#include <vector>

#include "core/json_text.hpp"
#include "fuzz_check.hpp"
#include "ws_server/protocol.hpp"

namespace {

using zavrik_agent::core::json;
namespace ws = zavrik_agent::ws_server;

// Nesting depth without recursion; the round trip below recurses, the agent never does.
std::size_t depth_of(const json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_structured())
      for (const auto& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

void check_fields(const json& frame, const std::string& key) {
  const json* v = nullptr;
  if (frame.is_object()) {
    auto it = frame.find(key);
    if (it != frame.end()) v = &*it;
  }
  auto text = ws::text_field(frame, key);
  FUZZ_CHECK(text == (v && v->is_string() ? v->get<std::string>() : std::string()));

  auto number = ws::integer_field(frame, key);
  bool is_non_negative_integer =
      v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
  FUZZ_CHECK(number.has_value() == is_non_negative_integer);
  if (number) FUZZ_CHECK(json(*number) == *v);

  auto low = ws::u32_field(frame, key);
  FUZZ_CHECK(low.has_value() == number.has_value());
  if (low) FUZZ_CHECK(*low == (*number & 0xFFFFFFFFu));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = zavrik_agent::core::parse_json(zavrik_agent::fuzz::as_text(data, size));
  if (!frame) return 0;

  for (const char* key : {"type", "token", "udid", "test_code", "timeout", "position", "total", "ssid"})
    check_fields(*frame, key);
  if (frame->is_object())
    for (const auto& [key, value] : frame->items()) check_fields(*frame, key);

  if (depth_of(*frame) <= 256) {
    auto text = zavrik_agent::core::to_json_text(*frame);
    auto back = zavrik_agent::core::parse_json(text);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *frame);
    FUZZ_CHECK(zavrik_agent::core::to_json_text(*back) == text);
  }
  return 0;
}
