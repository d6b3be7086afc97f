#include "ws_server/phone_tasks/auto_pairing.hpp"

#include "core/logging.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "ios/lockdown/macos/wrappers.hpp"
#include "ios/setup/setup.hpp"
#include "ws_server/phone_tasks/companion_install.hpp"
#include "ws_server/phone_tasks/companion_link.hpp"
#include "ws_server/phone_tasks/wifi_handover.hpp"
#include "ws_server/log_target.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

spdlog::logger& log() { return core::logger(ws_server::LOG_TARGET); }

constexpr std::string_view TRUST_MESSAGE = "Sblocca l'iPhone e tocca 'Autorizza'";
constexpr std::string_view PAIRING_FAILED_MESSAGE = "Impossibile accoppiare il device — ricollega il cavo USB";

awaitable<core::outcome<void>> install(const dashboard_connection& conn, std::shared_ptr<DeviceSlot> slot,
                                       install_request request) {
  if (conn.seams().install_companion) co_return co_await conn.seams().install_companion(conn, slot, std::move(request));
  co_return co_await install_companion(conn, std::move(slot), std::move(request));
}

}  // namespace

install_request companion_install_request(std::string udid, std::string ios_version, std::string device_model) {
  return install_request{std::move(udid), std::string(ios::lockdown::macos::COMPANION_BUNDLE_ID),
                         std::move(ios_version), std::move(device_model)};
}

awaitable<void> auto_pair_device(dashboard_connection conn, std::string udid) {
  using kind = ios::setup::PairOutcome::kind;
  const core::FrameSender& sender = conn.sender;
  const unsigned max_failures = conn.timing().pair_max_failures;
  unsigned failures = 0;
  std::string last_error;
  while (true) {
    // The end of the connection counts as a closed channel, so a trust dialog nobody will
    // see is not asked for again.
    if (sender.connection_closed()) co_return;
    auto outcome = co_await ios::setup::pair_with_idevicepair(conn.tools(), udid);
    if (outcome.result == kind::paired || outcome.result == kind::already_paired) {
      log().info("Pairing completato per {}", core::log_safe(udid));
      co_await queue_frame(sender, device_paired_frame(udid));
      auto slot = co_await get_or_create_device_slot(*conn.registry, udid);
      std::string ios_version, device_model;
      // The phone's record must be read now that it is paired: one read before says nothing.
      for (const auto& d : co_await list_devices(conn, {}, listing_age::read_after_request)) {
        if (d.udid != udid) continue;
        ios_version = d.os_version;
        device_model = d.model;
        break;
      }
      co_await companion_auto_setup(
          std::move(conn), std::move(slot),
          companion_install_request(std::move(udid), std::move(ios_version), std::move(device_model)));
      co_return;
    }
    if (outcome.result == kind::trust_required) {
      co_await queue_frame(sender, device_pairing_required_frame(udid, TRUST_MESSAGE));
      co_await core::sleep_for(conn.timing().pair_retry_delay);
      continue;
    }
    ++failures;
    last_error = std::move(outcome.error);
    log().warn("Pairing fallito per {} (tentativo {}/{}): {}", core::log_safe(udid), failures, max_failures,
               core::log_safe(last_error));
    if (failures >= max_failures) {
      co_await queue_frame(sender, device_pairing_failed_frame(udid, PAIRING_FAILED_MESSAGE, last_error));
      co_return;
    }
    co_await core::sleep_for(conn.timing().pair_retry_delay);
  }
}

awaitable<void> companion_auto_setup_task(dashboard_connection conn, install_request companion) {
  // Started by a watcher for a dashboard that may have gone since.
  if (conn.sender.connection_closed()) co_return;
  auto slot = co_await get_or_create_device_slot(*conn.registry, companion.udid);
  co_await companion_auto_setup(std::move(conn), std::move(slot), std::move(companion));
}

namespace {

awaitable<void> run_companion_setup(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                    install_request companion, std::uint64_t presence) {
  const std::string udid = companion.udid;
  const core::FrameSender& sender = conn.sender;
  auto permit = co_await slot->exchange_permit.acquire();
  // A dashboard that went away while this waited gets no set-up; a later watcher of the
  // phone starts its own.
  if (sender.connection_closed()) co_return;
  {
    auto link = co_await slot->companion.lock();
    if (link->has_value()) co_return;
  }
  auto installed = co_await companion_installed(conn, udid);
  if (installed == false) {
    auto done = co_await install(conn, slot, std::move(companion));
    if (!done) {
      // The error can carry the backend's reply body: escaped here, kept as it is in the frame.
      log().warn("Auto-install companion fallita per {}: {}", core::log_safe(udid), core::log_safe(done.error()));
      post_frame(sender, companion_setup_failed_frame(udid, done.error()));
      co_return;
    }
  }
  auto generation = co_await connect_companion(conn, udid, slot, presence);
  // The phone went away meanwhile: its dashboards were told, and the opening stored nothing.
  if (slot->vanished_since(presence)) co_return;
  if (!generation) {
    log().warn("Auto-connect companion fallito per {}: {}", core::log_safe(udid),
               core::log_safe(generation.error()));
    post_frame(sender, companion_setup_failed_frame(udid, generation.error()));
    co_return;
  }
  log().info("Companion auto-connessa per {}", core::log_safe(udid));
  post_frame(sender, companion_connected_frame(udid));
  start_link_wifi(conn, link_opener::auto_setup, udid, slot, *generation);
}

}  // namespace

awaitable<void> companion_auto_setup(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                     install_request companion) {
  // Read before the permit is waited for: a phone that goes while this waits is gone for it.
  const std::uint64_t presence = slot->presence();
  // The set-up runs as a task of its own, so that the phone's clean-up can abort it wherever
  // it is stuck; this waits for its end.
  auto ex = co_await asio::this_coro::executor;
  auto [handle, end] =
      core::spawn_joinable(ex, run_companion_setup(std::move(conn), slot, std::move(companion), presence),
                           "companion_auto_setup");
  {
    auto setups = co_await slot->setups.lock();
    std::erase_if(*setups, [](const core::abort_handle& h) { return h.finished(); });
    setups->push_back(handle);
  }
  // A clean-up that ran before the handle was recorded did not see it.
  if (slot->vanished_since(presence)) handle.abort();
  (void)co_await end.wait();
}

}  // namespace zavrik_agent::ws_server
