#pragma once
// Every phone the server has dealt with keeps one slot for its life: the local port of its
// companion link, the link, its iproxy child, the link generation, the abort handle of its
// latest on-phone task, and the permit that serialises conversations with its app.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/process.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "ios/companion/client.hpp"
#include "ws_server/shared_listing.hpp"

namespace zavrik_agent::ws_server {

using ios::companion::COMPANION_PORT;
using ios::companion::CompanionClient;

// The on-phone test or install a slot last started, and the dashboard connection whose test it
// is (empty for an install), so that a watcher that loses the phone while another still sees
// it stops only its own dashboard's test.
struct slot_task {
  slot_task(core::abort_handle h, core::FrameSender::connection_key o = {}) : handle(std::move(h)), owner(std::move(o)) {}
  core::abort_handle handle;
  core::FrameSender::connection_key owner;
};

// Each field has its own lock; apart from `exchange_permit`, which is held across other
// steps, no operation holds two of them at once.
struct DeviceSlot {
  explicit DeviceSlot(asio::any_io_executor ex, std::optional<std::uint16_t> port)
      : companion(ex),
        test_task(ex),
        setups(ex),
        installs(ex),
        generation(ex, 0),
        iproxy(ex),
        exchange_permit(ex),
        local_port(port) {}

  // The open link, present only after a successful companion_connect.
  core::async_mutex<std::optional<CompanionClient>> companion;
  // The abort handle of the latest on-phone test or companion install started for the phone.
  core::async_mutex<std::optional<slot_task>> test_task;
  // The companion set-ups in flight for the phone (finished ones are pruned as new ones come).
  // The vanish clean-up aborts them, so a set-up stuck in a tool gives its permit back.
  core::async_mutex<std::vector<core::abort_handle>> setups;
  // The dashboards' "install_app" tasks in flight for the phone, pruned the same way. The vanish
  // clean-up aborts them wherever they wait (the grant, the download, the installer).
  core::async_mutex<std::vector<core::abort_handle>> installs;
  // Raised by one on every successful link, never lowered.
  core::async_mutex<std::uint64_t> generation;
  // The phone's iproxy child; dropping the handle kills it.
  core::async_mutex<std::unique_ptr<core::running_program>> iproxy;
  // One permit: the conversations with the app and the companion install, one at a time.
  core::async_semaphore exchange_permit;
  // The local port its iproxy listens on; none once every port up to 65535 was handed out.
  const std::optional<std::uint16_t> local_port;
  // Raised by each vanish clean-up before it takes the link. A link opening reads it when it
  // starts and stores nothing once it has moved: the phone it was opened for has gone.
  std::atomic<std::uint64_t> presence_epoch{0};

  std::uint64_t presence() const { return presence_epoch.load(); }
  bool vanished_since(std::uint64_t epoch) const { return presence_epoch.load() != epoch; }
};

// One per server, shared by every session. Slots are only ever added.
struct DeviceRegistry {
  // `first_port` is COMPANION_PORT; tests start elsewhere to reach the end of the range.
  // `shared_listings` false only for the e2e tests' knob (app/config.hpp).
  explicit DeviceRegistry(asio::any_io_executor ex, std::uint32_t first_port = COMPANION_PORT,
                          bool shared_listings = true)
      : executor(ex), next_port(ex, first_port), slots(ex), listing(ex, shared_listings) {}

  asio::any_io_executor executor;  // the slots' locks are made on it
  // The port the next new slot receives. Wider than a port so that the value after 65535
  // reads as "no port left" rather than wrapping to 0 and to ports already in use.
  core::async_mutex<std::uint32_t> next_port;
  // Keyed by the exact UDID text.
  core::async_mutex<std::unordered_map<std::string, std::shared_ptr<DeviceSlot>>> slots;
  // The device listing in flight, which every dashboard task that lists the phones joins.
  shared_listing listing;

  // How many device watchers see each phone now. A phone's slot is tidied only once no watcher
  // sees it: one dashboard's failed listing must not tear down what another uses. A phone stays
  // on record, with no watcher, when the watchers that counted it ended rather than saw it go:
  // the next listing that does not show it tidies it. A plain lock: nothing waits while it is held.
  void phone_seen(const std::string& udid);
  // A watcher saw the phone go. True when no watcher sees it any more: the caller tidies it.
  bool phone_let_go(const std::string& udid);
  // A watcher ended while it counted the phone. Whether the phone is still there is left to the
  // next listing.
  void watcher_left(const std::string& udid);
  // The phones left on record by watchers that ended, that no watcher sees now and that
  // `listed` does not show. Each is handed to one caller only, which tidies it.
  std::vector<std::string> take_unwatched(const std::vector<std::string>& listed);
  unsigned watchers_seeing(const std::string& udid) const;
  // Whether any watcher counts the phone, or a watcher that ended left it on record.
  bool on_record(const std::string& udid) const;

 private:
  mutable std::mutex presence_mutex_;
  // A phone with no watcher left (0) is one whose watchers ended without seeing it go.
  std::unordered_map<std::string, unsigned> watchers_;
};

// The slot of `udid`, created (with the next port) on first use. Lock order: `slots`, then
// `next_port`, so two tasks asking for one new UDID get one slot and use one port.
awaitable<std::shared_ptr<DeviceSlot>> get_or_create_device_slot(DeviceRegistry& registry, const std::string& udid);

}  // namespace zavrik_agent::ws_server
