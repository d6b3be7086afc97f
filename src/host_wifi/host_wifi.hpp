#pragma once
// The Mac's Wi-Fi network and its stored password, and the dashboard's choice of network.
//
// Everything lives on the host: networksetup and security (bare names on PATH), the user's
// keychain, and the cached network name in the support folder. Failures of those are
// absorbed: a lookup yields none, a dump contributes nothing.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "host_wifi/macos/keychain.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::host_wifi {

using json = nlohmann::json;

// The Mac's Wi-Fi network as the agent can pass it on: both fields non-empty.
struct HostNetwork {
  std::string ssid;
  std::string password;
  bool operator==(const HostNetwork&) const = default;
};

// How long the password lookup may take. A read answers in well under a second; past this the
// password counts as missing, so a keychain that hangs or waits on a dialog never holds a
// phone's initialisation or Wi-Fi hand-over.
inline constexpr std::chrono::milliseconds default_password_limit{5000};

// What the lookups read and write on the host; tests hand in fakes and a home folder of their own.
struct host_env {
  ios::tool_runner& host_commands;  // the host's own commands: networksetup and security
  std::filesystem::path home;
  macos::keychain_store& keychain;
  std::chrono::steady_clock::duration password_limit = default_password_limit;
};

// <home>/Library/Application Support/QXDiagnosticAgent/wifi_network.txt. Creates the folder,
// with its parents, every time; a failure to do so is ignored. Blocking file work.
std::filesystem::path cached_ssid_path(const std::filesystem::path& home);
// The cached network name, trimmed; none when the file is missing, unreadable or blank.
// Blocking file work.
std::optional<std::string> read_cached_ssid(const std::filesystem::path& home);
// Replaces the cached name with `ssid`, exactly, with no line end; false when it failed.
// The old content stays whole until the new one is in place. Blocking file work.
bool write_cached_ssid(const std::filesystem::path& home, const std::string& ssid);

// The network the Mac is on (else the one last chosen) with the password the agent stored
// for it; none when either is missing. The password is read by the keychain store when it
// can (macOS, in-process, never prompting), else asked of `security find-generic-password`;
// either way within `password_limit`. Writes nothing but the support folder.
awaitable<std::optional<HostNetwork>> current_host_network(host_env env);

// One network the Mac saved.
struct known_network {
  std::string ssid;
  bool has_password = false;  // the agent holds its password
  bool selected = false;      // it is the one the dashboard chose
  bool operator==(const known_network&) const = default;
};

// The networks the Mac saved, sorted by name, each once.
awaitable<std::vector<known_network>> known_networks(host_env env);

// The dashboard's "set_wifi_network" frame: stores the password (when the frame has one) and
// the chosen name. Yields the name when the hand-over to the linked phones must start, none
// when the frame is ignored (no usable "ssid").
awaitable<std::optional<std::string>> set_wifi_network(const json& frame, host_env env);

}  // namespace zavrik_agent::host_wifi
