#pragma once
// Process start-up: single instance, leftover iproxy processes, the descriptor limit, the
// required secret.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/outcome.hpp"
#include "core/process.hpp"

namespace zavrik_agent {

inline constexpr std::string_view PROCESS_NAME = "zavrik-agent";
inline constexpr std::string_view LOG_DIRECTIVE = "zavrik_agent=debug";

// TMPDIR when set, else the per-user temporary folder, else /tmp; joined with "zavrik-agent.pid".
std::filesystem::path pid_file_path();

// The pid an older agent left: trimmed, an unsigned 32-bit decimal with an optional "+".
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// The most of the pid file that is read: a pid is a few digits, and a longer text is none.
inline constexpr std::size_t PID_TEXT_LIMIT = 64;

// The open pid file. Its exclusive lock (flock), once taken, is held for as long as the
// descriptor stays open: `hold_until_exit` keeps it for the life of the process, so that a later
// start knows this agent runs until it has ended entirely, however close the two starts come.
class pid_file {
 public:
  pid_file(pid_file&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  pid_file& operator=(pid_file&&) = delete;
  ~pid_file();

  // Takes the lock unless another open of the file holds it; true once it is ours.
  bool try_lock();
  // The file's text, or none when it is longer than PID_TEXT_LIMIT, unreadable or not UTF-8.
  std::optional<std::string> read() const;
  // Replaces the file's text with `text`; a failure is ignored.
  void write(std::string_view text);
  // Leaves the descriptor, and with it the lock, to the process's end.
  void hold_until_exit() { fd_ = -1; }

 private:
  friend core::outcome<pid_file> open_pid_file(const std::filesystem::path& path);
  explicit pid_file(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens `path` for reading and writing without following a link, and uses only a regular file
// of this user's that has no other name. Anything else in its place (a link, a FIFO, a socket,
// a device, a file of another user's or one with a second name) is removed, never written
// through, and a fresh file made. Fails with the reason when the place cannot be cleared (a
// folder, or a file this user may not remove).
core::outcome<pid_file> open_pid_file(const std::filesystem::path& path);

struct single_instance_timing {
  // The pause after an older agent was signalled.
  std::chrono::milliseconds older_agent_pause{500};
  // How long the lock of a live agent is waited for, from the start of the step.
  std::chrono::milliseconds lock_wait{15000};
  std::chrono::milliseconds lock_poll{20};
};

// Ends an older agent named by the pid file, makes the file's lock ours, then records our own pid
// in it. A live agent holds the lock until its process has ended: it is signalled, and its end
// waited for, so that the iproxy processes listed afterwards are none of its. True when an older
// agent was signalled or waited for. Fails, naming why, when the lock stays another's through
// `timing.lock_wait`: the start must then stop.
core::outcome<bool> ensure_single_instance(pid_file& file, const single_instance_timing& timing = {});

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
