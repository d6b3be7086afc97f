#pragma once
// Where the external device tools are found; `process_tool_runner()` (ios/tool_runner.hpp)
// starts them from there.
//
// The application bundle may carry the tools in "bin" under its resource directory; a tool
// found there is used, otherwise the bare name is started and looked up on PATH.

#include <filesystem>
#include <optional>
#include <string>

#include "core/asio.hpp"

namespace zavrik_agent::ios {

// The set-once tools directory. The setup hook records it once; later sets are dropped.
// Returns whether this call was the one that set it.
bool set_bin_dir(std::optional<std::filesystem::path> dir);
// The recorded value: none while unset, or when set to none.
std::optional<std::filesystem::path> bin_dir();

// True exactly when the tools directory was set to a path that is a directory.
bool tools_dir_present();

// The path to start for a tool: the file in the tools directory when it exists, else the bare name.
std::string resolve_tool(const std::string& name);
// The same from a task: the file look-up runs on the blocking pool (none without a tools directory).
awaitable<std::string> locate_tool(std::string name);

// The same two lookups against a given value of the cell, for tests and callers holding one.
bool tools_dir_present(const std::optional<std::filesystem::path>& dir);
std::string resolve_tool(const std::optional<std::filesystem::path>& dir, const std::string& name);

}  // namespace zavrik_agent::ios
