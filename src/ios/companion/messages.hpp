#pragma once
// The two messages of the companion link, one JSON object per line.
//
// OutMsg keeps its keys in declared order (the one JSON the agent writes unsorted) and leaves
// absent fields out. InMsg is read strictly: a repeated key, a missing "type" or a value of
// the wrong type makes the message malformed; unknown keys are skipped whatever they hold.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace zavrik_agent::ios::companion {

struct OutMsg {
  std::string type;  // "run_test", "apply_wifi" or "wifi_status_query"
  std::optional<std::string> test_code;
  std::optional<std::uint32_t> timeout;  // seconds
  std::optional<std::uint32_t> position;
  std::optional<std::uint32_t> total;
  std::optional<std::string> ssid;
  std::optional<std::string> password;
};

struct InMsg {
  std::string type;
  std::optional<std::string> test_code;
  std::optional<std::string> status;
  std::optional<double> progress;
  std::optional<std::map<std::string, std::string>> raw;
};

// Compact JSON text, keys in the order of OutMsg's fields; invalid UTF-8 fails.
core::outcome<std::string> serialize_out_msg(const OutMsg& msg);

// One InMsg from one trimmed line: a JSON object, or an array of the five values in the order
// type, test_code, status, progress, raw. The failure names what was expected. Nesting under
// unknown keys is walked without recursion, so no input picks a stack depth.
core::outcome<InMsg> deserialize_in_msg(std::string_view text);

}  // namespace zavrik_agent::ios::companion
