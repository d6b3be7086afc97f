#include "core/folders.hpp"

#include "core/env.hpp"

namespace zavrik_agent::core {

std::filesystem::path home_folder() {
  auto home = env_text("HOME");
  if (!home) return ".";
  return *home;
}

std::filesystem::path support_folder(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "QXDiagnosticAgent";
}

}  // namespace zavrik_agent::core
