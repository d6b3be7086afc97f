#pragma once
// The folders the agent keeps its own files in.

#include <filesystem>

namespace zavrik_agent::core {

// HOME, or "." when it is unset or not valid UTF-8. Set but empty, it is the empty path.
std::filesystem::path home_folder();

// <home>/Library/Application Support/QXDiagnosticAgent, the agent's own folder.
std::filesystem::path support_folder(const std::filesystem::path& home);

}  // namespace zavrik_agent::core
