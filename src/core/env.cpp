#include "core/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace zavrik_agent::core {

std::optional<std::string> env_bytes(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_bytes(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace zavrik_agent::core
