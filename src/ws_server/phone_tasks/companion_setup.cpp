#include "ws_server/phone_tasks/companion_setup.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "ios/lockdown/macos/wrappers.hpp"
#include "ws_server/held_phone.hpp"
#include "ws_server/log_target.hpp"
#include "ws_server/phone_tasks/companion_install.hpp"
#include "ws_server/phone_tasks/companion_link.hpp"
#include "ws_server/phone_tasks/wifi_handover.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

spdlog::logger& log() { return core::logger(ws_server::LOG_TARGET); }

awaitable<core::outcome<void>> install(held_phone& held, install_request request) {
  if (const auto& seam = held.services().seams.install_companion) {
    co_return co_await seam(phone_internals::connection(held), phone_internals::slot(held), std::move(request));
  }
  co_return co_await install_companion(held, std::move(request));
}

}  // namespace

install_request companion_install_request(std::string udid, std::string ios_version, std::string device_model) {
  return install_request{std::move(udid), std::string(ios::lockdown::macos::COMPANION_BUNDLE_ID),
                         std::move(ios_version), std::move(device_model)};
}

awaitable<void> companion_auto_setup_task(dashboard_connection conn, install_request companion) {
  // Started by a watcher for a dashboard that may have gone since.
  if (conn.sender.connection_closed()) co_return;
  auto slot = co_await get_or_create_device_slot(*conn.registry, companion.udid);
  co_await companion_auto_setup(std::move(conn), std::move(slot), std::move(companion));
}

namespace {

awaitable<void> companion_setup_body(phone_work work, install_request companion) {
  const std::string udid = companion.udid;
  // Nothing is started for a dashboard that went away while this waited; a later watcher of
  // the phone starts its own.
  auto held = co_await work.hold();
  if (!held) co_return;
  if (co_await work.has_link()) co_return;
  auto installed = co_await companion_installed(work.services(), udid);
  if (installed == false) {
    auto done = co_await install(*held, std::move(companion));
    if (!done) {
      // The error can carry the backend's reply body: escaped here, kept as it is in the frame.
      log().warn("Auto-install companion fallita per {}: {}", core::log_safe(udid), core::log_safe(done.error()));
      held->post(companion_setup_failed_frame(udid, done.error()));
      co_return;
    }
  }
  auto generation = co_await open_companion_link(*held);
  // The phone went away meanwhile: its dashboards were told, and the opening stored nothing.
  if (held->phone_gone()) co_return;
  if (!generation) {
    log().warn("Auto-connect companion fallito per {}: {}", core::log_safe(udid),
               core::log_safe(generation.error()));
    held->post(companion_setup_failed_frame(udid, generation.error()));
    co_return;
  }
  log().info("Companion auto-connessa per {}", core::log_safe(udid));
  held->post(companion_connected_frame(udid));
  co_await start_link_wifi(*held, link_opener::auto_setup, *generation);
}

}  // namespace

awaitable<void> companion_auto_setup(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                     install_request companion) {
  // The set-up runs as a phone task of its own, so that the phone's clean-up can abort it
  // wherever it is stuck; this waits for its end.
  std::string udid = companion.udid;
  co_await run_phone_task(phone_task_kind::link_work, std::move(conn), std::move(slot), std::move(udid),
                          "companion_auto_setup", companion_setup_body, std::move(companion));
}

}  // namespace zavrik_agent::ws_server
