#include "ws_server/origin.hpp"

#include <algorithm>

namespace zavrik_agent::ws_server {

bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed) {
  if (!origin) return true;
  bool visible = std::all_of(origin->begin(), origin->end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == ' ' || b == '\t' || (b >= '!' && b <= '~');
  });
  // A header that cannot be read as text counts as absent.
  if (!visible) return true;
  return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

}  // namespace zavrik_agent::ws_server
