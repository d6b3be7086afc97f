#pragma once
// The target this module logs under, which log filters and tests match. Every log call of the
// module names it qualified, as `core::logger(device_init::LOG_TARGET)`: a module without a target
// of its own then fails to compile instead of logging under its parent's.

#include <string_view>

namespace zavrik_agent::ios::device_init {

inline constexpr std::string_view LOG_TARGET = "zavrik_agent::ios::device_init";

}  // namespace zavrik_agent::ios::device_init
