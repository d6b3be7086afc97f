#pragma once
// What every task that works for a dashboard reaches beyond its own arguments.
//
// `agent_services` is built once, where the server starts: the device tools (and through them the
// host's commands), the keychain, the home folder, every delay of the phone work, and the few pieces of work a
// test may stand in for. It has no defaults that reach the machine: a test builds one from fakes,
// and everything the dashboard side does goes through it.
//
// `dashboard_connection` is the one value a task started for a dashboard connection takes: the
// connection's FrameSender clone, the registry, the backend and token, and the services.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion_grant/client.hpp"
#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/outcome.hpp"
#include "host_wifi/host_wifi.hpp"
#include "ios/companion/exchange.hpp"
#include "ios/companion/link.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ios/setup/setup.hpp"
#include "ios/tool_runner.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

using host_wifi::HostNetwork;
using ios::lockdown::macos::DeviceInfo;

inline constexpr std::chrono::seconds HOTPLUG_INTERVAL{5};
inline constexpr unsigned PAIR_MAX_FAILURES = 5;
inline constexpr std::chrono::seconds PAIR_RETRY_DELAY{3};

struct wifi_handover_delays {
  std::chrono::milliseconds first_retry{5000};    // after the first "apply_wifi" of ensure_device_wifi
  std::chrono::milliseconds second_retry{10000};  // after the second, before the final check
  std::chrono::milliseconds watch_period{25000};  // between two checks of watch_device_wifi
};

// Every delay, bound and count of the phone work, at its real value; tests shorten them.
struct phone_task_timing {
  ios::companion::connect_timing connect;
  ios::companion::exchange_timing exchange;
  ios::lockdown::macos::dev_mode_timing dev_mode;
  std::chrono::steady_clock::duration hotplug_interval = HOTPLUG_INTERVAL;
  std::chrono::steady_clock::duration pair_retry_delay = PAIR_RETRY_DELAY;
  unsigned pair_max_failures = PAIR_MAX_FAILURES;
  wifi_handover_delays wifi;
  std::uint64_t max_ipa_bytes = companion_grant::MAX_IPA_BYTES;
  companion_grant::backend_bounds backend;
  std::chrono::steady_clock::duration password_limit = host_wifi::default_password_limit;
};

// The slot's link, as the companion link's Wi-Fi operations take it.
using companion_cell = core::async_mutex<std::optional<CompanionClient>>;

// Who opened a companion link: the Wi-Fi tasks it starts carry that in their names.
enum class link_opener { on_phone_test, auto_setup };

// What the companion install is asked for.
struct install_request {
  std::string udid;
  std::string bundle_id;
  std::string ios_version;   // of the phone, when it is listed; sent to the backend
  std::string device_model;  // likewise
};

struct dashboard_connection;

// Whole pieces of work a test may stand in for; each one left empty is the real one, which
// reaches the machine only through the services' runners, keychain and home.
struct phone_task_seams {
  // The device listing of the watcher and of the pairing; `stop` ends it before its next phone.
  std::function<awaitable<std::vector<DeviceInfo>>(std::function<bool()> stop)> list_devices;
  // What the watcher starts, detached, for a new phone.
  std::function<void(const dashboard_connection&, const std::string& udid)> start_pairing;
  std::function<void(const dashboard_connection&, const DeviceInfo&)> start_companion_setup;
  // Started after each new companion link: the Wi-Fi check and the watch of that generation.
  std::function<void(const dashboard_connection&, link_opener, const std::string& udid, std::shared_ptr<DeviceSlot>,
                     std::uint64_t generation)>
      start_link_wifi;
  // The companion set-up's steps: is the app on the phone (none when that cannot be told), its
  // install through a backend grant, and the opening of its link (the new generation).
  std::function<awaitable<std::optional<bool>>(const std::string& udid)> companion_installed;
  std::function<awaitable<core::outcome<void>>(const dashboard_connection&, std::shared_ptr<DeviceSlot>,
                                               install_request)>
      install_companion;
  std::function<awaitable<core::outcome<std::uint64_t>>(const std::string& udid, std::shared_ptr<DeviceSlot>,
                                                        std::uint64_t presence)>
      open_companion_link;
  // The Wi-Fi hand-over's steps: the host's network, and the two exchanges with the app, which
  // report their frames themselves.
  std::function<awaitable<std::optional<HostNetwork>>()> host_network;
  std::function<awaitable<void>(const std::string& udid, const core::FrameSender&, companion_cell&,
                                const HostNetwork&)>
      apply_wifi;
  std::function<awaitable<bool>(const std::string& udid, const core::FrameSender&, companion_cell&)> wifi_status;
};

struct agent_services {
  agent_services(ios::tool_runner& device_tools, host_wifi::macos::keychain_store& keychain,
                 std::filesystem::path home, bool tools_dir_present);

  // The machine's own: child processes, the user's keychain and home, and the tools folder as
  // the setup hook recorded it.
  static std::shared_ptr<agent_services> real();

  ios::tool_runner& tools;  // the device tools: libimobiledevice, go-ios, iproxy
  host_wifi::macos::keychain_store& keychain;
  std::filesystem::path home;
  bool tools_dir_present;  // the application brings its own tools folder
  phone_task_timing timing;
  phone_task_seams seams;

  // The host's own commands (networksetup, security, brew), as the device tools name them:
  // from PATH only, never a copy in the tools folder.
  ios::tool_runner& host_commands() const { return tools.host_commands(); }

  // The same services as the host look-ups and the tools set-up take them.
  host_wifi::host_env host() const;
  ios::setup::setup_env setup() const;
};

struct dashboard_connection {
  core::FrameSender sender;
  std::shared_ptr<DeviceRegistry> registry;
  std::string backend_base_url;
  std::string token;  // the dashboard's bearer credential: never logged, never sent back
  std::shared_ptr<const agent_services> services;

  ios::tool_runner& tools() const { return services->tools; }
  const phone_task_timing& timing() const { return services->timing; }
  const phone_task_seams& seams() const { return services->seams; }
  // Tasks are spawned beneath it.
  const asio::any_io_executor& executor() const { return registry->executor; }
};

// The phones as every dashboard task lists them: a test's stand-in where the services hold one,
// else the device listing over the services' tools, shared with every other task that asks
// while it runs (`age` says which one it may join). `stop` is this caller's own check, asked
// before each phone: once it says yes, the caller stops waiting (with no record), and the
// listing ends when every caller has.
awaitable<std::vector<DeviceInfo>> list_devices(const dashboard_connection& conn, std::function<bool()> stop = {},
                                                listing_age age = listing_age::in_flight);

}  // namespace zavrik_agent::ws_server
