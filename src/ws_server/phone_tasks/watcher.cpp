#include "ws_server/phone_tasks/watcher.hpp"

#include <algorithm>
#include <set>

#include "core/logging.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "ws_server/phone_tasks/auto_pairing.hpp"
#include "ws_server/log_target.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

spdlog::logger& log() { return core::logger(ws_server::LOG_TARGET); }

bool listed(const std::vector<std::string>& udids, const std::string& udid) {
  return std::find(udids.begin(), udids.end(), udid) != udids.end();
}

// What the watcher starts for a new phone: a test's stand-in where the services hold one, else
// the real one.
void start_pairing(const dashboard_connection& conn, const std::string& udid) {
  if (conn.seams().start_pairing) return conn.seams().start_pairing(conn, udid);
  core::spawn(conn.executor(), auto_pair_device(conn, udid), "auto_pair_device");
}

void start_companion_setup(const dashboard_connection& conn, const DeviceInfo& d) {
  if (conn.seams().start_companion_setup) return conn.seams().start_companion_setup(conn, d);
  core::spawn(conn.executor(), companion_auto_setup_task(conn, companion_install_request(d.udid, d.os_version, d.model)),
              "companion_auto_setup_task");
}

}  // namespace

awaitable<void> tools_setup_task(dashboard_connection conn) {
  const core::FrameSender& sender = conn.sender;
  ios::tool_runner& tools = conn.tools();
  if (!co_await ios::setup::tool_responds(tools, "ideviceinfo")) {
    co_await queue_frame(sender, setup_status_frame("installing_libimobiledevice", "Installazione strumenti iOS in corso..."));
    auto installed = co_await ios::setup::ensure_libimobiledevice(conn.services->setup());
    if (installed) {
      co_await queue_frame(sender, setup_status_frame("ready", "Strumenti iOS pronti"));
    } else {
      log().warn("Installazione libimobiledevice fallita: {}", core::log_safe(installed.error()));
      co_await queue_frame(sender, setup_status_frame("error", "Installa manualmente: brew install libimobiledevice (" +
                                                            installed.error() + ")"));
    }
  }
  if (!co_await ios::setup::tool_responds(tools, "ideviceinstaller")) {
    auto installed = co_await ios::setup::ensure_ideviceinstaller(conn.services->setup());
    if (installed) {
      log().info("ideviceinstaller installato");
    } else {
      log().warn("Installazione ideviceinstaller fallita ({}) — la rilevazione di QXCompanion installata non sarà "
                 "disponibile",
                 core::log_safe(installed.error()));
    }
  }
  co_await hotplug_loop(std::move(conn));
  // What an operator, or a test, reads to know this dashboard's watcher has stopped listing.
  log().debug("Hotplug: watcher della connessione terminato");
}

namespace {

// The phones this loop counts as seen in the registry; whatever it still holds when the loop
// ends (its connection closed, or an abort) is left without a clean-up: the phone did not go
// away, its watcher did. If it has gone, the next listing that does not show it tidies it.
struct seen_phones {
  DeviceRegistry& registry;
  std::set<std::string> udids;
  ~seen_phones() {
    for (const auto& udid : udids) registry.watcher_left(udid);
  }
};

// Closes the slot's link and ends its iproxy, each under its own lock.
awaitable<void> close_link_and_iproxy(DeviceSlot& slot) {
  {
    std::optional<CompanionClient> link;
    {
      auto guard = co_await slot.companion.lock();
      link = std::exchange(*guard, std::nullopt);
    }
    // Dropping the link here closes it.
  }
  // Killed and reaped under the lock, so a new link of this phone cannot start its iproxy on
  // the port while the old one still holds it.
  auto guard = co_await slot.iproxy.lock();
  if (auto iproxy = std::move(*guard)) {
    iproxy->kill();
    (void)co_await iproxy->wait();
  }
}

}  // namespace

awaitable<void> hotplug_loop(dashboard_connection conn) {
  auto ex = co_await asio::this_coro::executor;
  const core::FrameSender& sender = conn.sender;
  DeviceRegistry& registry = *conn.registry;
  std::vector<std::string> known_udids;
  std::set<std::string> pairing_started;
  seen_phones seen{registry, {}};
  // The end of the connection counts as a closed channel: a loop that only writes when a
  // phone comes or goes would otherwise outlive its dashboard, listing for ever. A cycle
  // looks before each phone it reads and each task it starts, so a dashboard that went away
  // leaves no listing, set-up or pairing running for it.
  const std::function<bool()> closed = [&sender] { return sender.connection_closed(); };
  while (true) {
    auto devices = co_await list_devices(conn, closed);
    // A listing cut short is no listing: its missing phones have not gone.
    if (closed()) co_return;
    std::vector<std::string> current;
    current.reserve(devices.size());
    for (const auto& d : devices) current.push_back(d.udid);

    bool stopping = false;
    for (const auto& d : devices) {
      if (listed(known_udids, d.udid)) continue;
      if (closed()) {
        stopping = true;  // the phones that went are still tidied below
        break;
      }
      log().info("Hotplug: nuovo device iOS rilevato — {}", core::log_safe(d.udid));
      if (seen.udids.insert(d.udid).second) registry.phone_seen(d.udid);
      co_await queue_frame(sender, device_connected_frame(d));
      if (d.needs_pairing && !pairing_started.contains(d.udid)) {
        pairing_started.insert(d.udid);
        start_pairing(conn, d.udid);
      } else if (d.developer_mode_enabled == false) {
        co_await queue_frame(sender, companion_setup_failed_frame(d.udid, DEV_MODE_OFF_TEXT));
      } else if (!d.needs_pairing) {
        start_companion_setup(conn, d);
      }
    }

    for (const auto& udid : known_udids) {
      if (listed(current, udid)) continue;
      log().info("Hotplug: device iOS disconnesso — {}", core::log_safe(udid));
      co_await queue_frame(sender, device_disconnected_frame(udid));
      pairing_started.erase(udid);
      // A UDID listed twice is let go once.
      if (seen.udids.erase(udid)) co_await let_go_of_phone(registry, udid, sender.connection());
    }
    co_await tidy_unlisted_slots(registry, current);

    if (stopping) co_return;
    known_udids = std::move(current);
    co_await core::sleep_for(conn.timing().hotplug_interval);
    if (closed()) co_return;
  }
}

awaitable<void> let_go_of_phone(DeviceRegistry& registry, const std::string& udid,
                                core::FrameSender::connection_key watcher) {
  if (registry.phone_let_go(udid)) {
    co_await tidy_vanished_slot(registry, udid);
    co_return;
  }
  // Another dashboard still sees the phone: its link, iproxy and set-ups stay. Only a test
  // that this watcher's own dashboard started is stopped, as the phone is gone for it; the
  // test closes the link itself if it was talking to the app.
  auto slot = co_await find_slot(registry, udid);
  if (!slot) co_return;
  std::optional<slot_task> task;
  {
    auto guard = co_await slot->test_task.lock();
    if (*guard && core::FrameSender::same_connection((*guard)->owner, watcher)) task = std::exchange(*guard, std::nullopt);
  }
  if (task) task->handle.abort();
}

awaitable<std::shared_ptr<DeviceSlot>> find_slot(DeviceRegistry& registry, const std::string& udid) {
  auto slots = co_await registry.slots.lock();
  auto it = slots->find(udid);
  if (it == slots->end()) co_return nullptr;
  co_return it->second;
}

awaitable<void> tidy_vanished_slot(DeviceRegistry& registry, const std::string& udid) {
  auto slot = co_await find_slot(registry, udid);
  if (!slot) co_return;
  // First, so that a link opening in flight stores nothing from here on.
  ++slot->presence_epoch;
  std::optional<slot_task> task;
  {
    auto guard = co_await slot->test_task.lock();
    task = std::exchange(*guard, std::nullopt);
  }
  if (task) task->handle.abort();
  // A set-up stuck in a tool (a launch that never returns) ends here, its tool with it, and
  // gives the phone's permit back for when the phone returns.
  std::vector<core::abort_handle> setups;
  {
    auto guard = co_await slot->setups.lock();
    setups.swap(*guard);
  }
  for (const auto& s : setups) s.abort();
  // So does an install waiting on the backend: its grant or download is not bounded by the phone.
  std::vector<core::abort_handle> installs;
  {
    auto guard = co_await slot->installs.lock();
    installs.swap(*guard);
  }
  for (const auto& i : installs) i.abort();
  co_await close_link_and_iproxy(*slot);
}

awaitable<void> tidy_unlisted_slots(DeviceRegistry& registry, const std::vector<std::string>& current) {
  // Phones whose watchers all ended before they saw them go: tidied as a phone that went.
  for (const auto& udid : registry.take_unwatched(current)) co_await tidy_vanished_slot(registry, udid);
  // Links and iproxies of phones that no watcher counts, such as a test's for a phone never
  // listed. A slot whose permit is taken is left to a later listing: nothing is cut short.
  std::vector<std::pair<std::string, std::shared_ptr<DeviceSlot>>> entries;
  {
    auto slots = co_await registry.slots.lock();
    entries.assign(slots->begin(), slots->end());
  }
  for (const auto& [udid, slot] : entries) {
    if (listed(current, udid) || registry.on_record(udid)) continue;
    auto permit = slot->exchange_permit.try_acquire();
    if (!permit) continue;
    co_await close_link_and_iproxy(*slot);
  }
}

}  // namespace zavrik_agent::ws_server
