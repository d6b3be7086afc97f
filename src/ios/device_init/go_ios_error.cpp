#include "ios/device_init/go_ios_error.hpp"

#include <optional>

#include "core/text.hpp"

namespace zavrik_agent::ios::device_init {
namespace {

// Matched as plain text, not parsed as JSON: go-ios writes its log compactly, and a line that
// is cut short or mixed with other output should still give its message.
std::optional<std::string_view> error_line_message(std::string_view line) {
  constexpr std::string_view level_error = R"("level":"ERROR")";
  constexpr std::string_view msg_key = R"("msg":")";
  if (line.find(level_error) == std::string_view::npos) return std::nullopt;
  auto at = line.find(msg_key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + msg_key.size());
  if (auto end = rest.find(R"(",")"); end != std::string_view::npos) return rest.substr(0, end);
  if (auto end = rest.find(R"("})"); end != std::string_view::npos) return rest.substr(0, end);
  return std::nullopt;
}

}  // namespace

std::string go_ios_error_message(std::string_view stderr_text) {
  for (auto line : core::split_lines(stderr_text)) {
    if (auto message = error_line_message(line)) return std::string(*message);
  }
  auto trimmed = core::trim(stderr_text);
  if (trimmed.empty()) return "errore sconosciuto";
  auto lines = core::split_lines(trimmed);
  return lines.empty() ? std::string(trimmed) : std::string(lines.back());
}

}  // namespace zavrik_agent::ios::device_init
