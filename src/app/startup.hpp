#pragma once
// Process start-up: single instance, leftover iproxy processes, the descriptor limit, the
// required secret.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "core/process.hpp"

namespace zavrik_agent {

inline constexpr std::string_view PROCESS_NAME = "zavrik-agent";
inline constexpr std::string_view LOG_DIRECTIVE = "zavrik_agent=debug";

// TMPDIR when set, else the per-user temporary folder, else /tmp; joined with "zavrik-agent.pid".
std::filesystem::path pid_file_path();

// The pid an older agent left: trimmed, an unsigned 32-bit decimal with an optional "+".
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// Ends an older agent named by the pid file, then records our own pid. True when an older agent
// was found and signalled.
bool ensure_single_instance();

// Ends every process named exactly "iproxy" (none of them can be ours yet), as `list_iproxies`
// listed them; a listing that could not be run ends none.
void end_orphaned_iproxies(const core::outcome<core::ToolOutput>& listing);

// Runs "pgrep -x iproxy" and waits for it.
core::outcome<core::ToolOutput> list_iproxies();

// Raises the soft limit on open descriptors to the hard limit (on macOS at most OPEN_MAX): every
// dashboard, tool pipe and phone connection takes descriptors, and macOS starts processes with
// a soft limit of 256. A refusal is logged and the agent goes on with what it has.
void raise_descriptor_limit();

// Homebrew's tool folders (Apple silicon, then Intel), in the order they join PATH.
inline constexpr std::array<std::string_view, 2> HOMEBREW_FOLDERS = {"/opt/homebrew/bin", "/usr/local/bin"};

// `path` with each of HOMEBREW_FOLDERS that `folder_exists` and that `path` lacks appended at its
// end, in that order; the entries already there keep their place (the tools folder and the
// user's own choices come first). An entry matches with or without a trailing "/".
std::string path_with_homebrew(std::string_view path, const std::function<bool(std::string_view)>& folder_exists);

// On macOS, adds the Homebrew folders that exist to PATH: a login item started by launchd or
// Finder gets only /usr/bin:/bin:/usr/sbin:/sbin, where neither Homebrew's tools, nor go-ios,
// nor brew itself are. Call before any thread reads the environment.
void add_homebrew_to_path();

// AGENT_JWT_SECRET as set, or none when unset, not UTF-8, or blank.
std::optional<std::string> read_jwt_secret();

inline constexpr std::string_view SECRET_MISSING_MESSAGE =
    "FATALE: variabile d'ambiente AGENT_JWT_SECRET non impostata. In una build di release è obbligatoria e non "
    "esiste un default sicuro.";

}  // namespace zavrik_agent
