#pragma once
// Reading the dashboard's frames leniently, and the frames the session answers with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace zavrik_agent::ws_server {

using core::json;

inline constexpr std::string_view AGENT_VERSION = "0.1.0";
inline constexpr std::uint32_t DEFAULT_TEST_TIMEOUT = 30;

// A text field: the JSON string under `key`, else (absent, another type, not an object) "".
std::string text_field(const json& frame, std::string_view key);

// A number field: a JSON integer in 0..2^64-1, else none.
std::optional<std::uint64_t> integer_field(const json& frame, std::string_view key);

// The low 32 bits of a number field, as the dashboard's timeout/position/total are read.
std::optional<std::uint32_t> u32_field(const json& frame, std::string_view key);

json error_frame(std::string reason);
json install_error_frame(std::string udid, std::string error);
json auth_ok_frame();
json auth_error_frame();
json pong_frame();

}  // namespace zavrik_agent::ws_server
