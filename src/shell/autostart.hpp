#pragma once
// The launch-at-login facility the desktop shell offers to a front end: a per-user
// LaunchAgent on macOS, an XDG autostart entry on Linux. The agent never calls it itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace zavrik_agent::shell {

inline constexpr std::string_view LAUNCH_AGENT_LABEL = "it.kelvoru.zavrik-agent";
inline constexpr std::string_view AUTOSTART_ENTRY_FILE = "zavrik-agent.desktop";

enum class autostart_form {
  launch_agent,   // ~/Library/LaunchAgents/<label>.plist
  xdg_autostart,  // $XDG_CONFIG_HOME/autostart/zavrik-agent.desktop
};

constexpr autostart_form native_autostart_form() {
#ifdef __APPLE__
  return autostart_form::launch_agent;
#else
  return autostart_form::xdg_autostart;
#endif
}

class launch_at_login {
 public:
  // `app_name` is the entry's display name. `xdg_config_home` is the XDG_CONFIG_HOME
  // value, if set; an empty or relative one is ignored, as the XDG rules ask.
  launch_at_login(std::string app_name, std::filesystem::path executable,
                  std::filesystem::path home,
                  std::optional<std::filesystem::path> xdg_config_home = std::nullopt,
                  autostart_form form = native_autostart_form());

  // Writes the entry, replacing any earlier one atomically, so enabling twice is harmless.
  core::outcome<void> enable();
  // Removes the entry; an entry that is already missing is not an error.
  core::outcome<void> disable();
  // True when the entry exists as a file.
  core::outcome<bool> is_enabled() const;

  const std::filesystem::path& entry_path() const { return entry_path_; }
  // The full text enable() writes, or why the executable path cannot be written.
  core::outcome<std::string> entry_text() const;

 private:
  std::string app_name_;
  std::filesystem::path executable_;
  autostart_form form_;
  std::filesystem::path entry_path_;
};

// Text builders, no I/O.

// The launchd property list: Label, ProgramArguments [executable], RunAtLoad true.
core::outcome<std::string> launch_agent_plist(std::string_view label, std::string_view executable);
// The [Desktop Entry] group with Type, Name, Exec (the quoted path) and the GNOME flag.
core::outcome<std::string> xdg_autostart_entry(std::string_view name, std::string_view executable);
// One Exec argument quoted as the desktop-entry rules ask: in double quotes, with the
// characters " ` $ and backslash escaped by a backslash and % doubled; then every
// backslash escaped once more, as string values require.
std::string desktop_exec_argument(std::string_view argument);
// Text content for XML: & < > " ' as entities.
std::string xml_escape(std::string_view text);

}  // namespace zavrik_agent::shell
