#include "ws_server/pairing.hpp"

#include "core/logging.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "ios/lockdown/macos/listing.hpp"
#include "ios/lockdown/macos/wrappers.hpp"
#include "ios/setup/setup.hpp"
#include "ws_server/companion.hpp"
#include "ws_server/companion_install.hpp"
#include "ws_server/link_wifi.hpp"
#include "ws_server/log_target.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

spdlog::logger& log() { return core::logger(ws_server::LOG_TARGET); }

constexpr std::string_view TRUST_MESSAGE = "Sblocca l'iPhone e tocca 'Autorizza'";
constexpr std::string_view PAIRING_FAILED_MESSAGE = "Impossibile accoppiare il device — ricollega il cavo USB";

// Sends wait for room; a closed channel drops the frame.
awaitable<void> send(const core::FrameSender& sender, const json& frame) {
  (void)co_await sender.send(core::to_json_text(frame));
}

// Holding the phone's permit a frame never waits: it takes its place in the queue's line, so a
// dashboard that stops reading cannot keep the phone from the others.
void post(const core::FrameSender& sender, const json& frame) { sender.post(core::to_json_text(frame)); }

// Keeps the slot alive across the connect, which takes it by reference.
awaitable<core::outcome<std::uint64_t>> connect_slot(std::string udid, std::shared_ptr<DeviceSlot> slot,
                                                      std::uint64_t presence, ios::tool_runner& tools) {
  co_return co_await companion_connect(udid, *slot, presence, tools);
}

}  // namespace

awaitable<void> auto_pair_device(std::string udid, core::FrameSender sender, std::shared_ptr<DeviceRegistry> registry,
                                 std::string backend_base_url, std::string token, pairing_env env) {
  using kind = ios::setup::PairOutcome::kind;
  unsigned failures = 0;
  std::string last_error;
  while (true) {
    // The end of the connection counts as a closed channel, so a trust dialog nobody will
    // see is not asked for again.
    if (sender.connection_closed()) co_return;
    auto outcome = co_await ios::setup::pair_with_idevicepair(*env.tools, udid);
    if (outcome.result == kind::paired || outcome.result == kind::already_paired) {
      log().info("Pairing completato per {}", core::log_safe(udid));
      co_await send(sender, device_paired_frame(udid));
      auto slot = co_await get_or_create_device_slot(*registry, udid);
      auto devices = env.list_devices ? co_await env.list_devices() : co_await ios::lockdown::macos::list_ios_devices();
      std::string ios_version, device_model;
      for (const auto& d : devices) {
        if (d.udid != udid) continue;
        ios_version = d.os_version;
        device_model = d.model;
        break;
      }
      co_await companion_auto_setup(udid, std::move(ios_version), std::move(device_model), std::move(slot),
                                    std::move(registry), std::move(sender), std::move(backend_base_url),
                                    std::move(token), std::move(env.companion));
      co_return;
    }
    if (outcome.result == kind::trust_required) {
      co_await send(sender, device_pairing_required_frame(udid, TRUST_MESSAGE));
      co_await core::sleep_for(env.retry_delay);
      continue;
    }
    ++failures;
    last_error = std::move(outcome.error);
    log().warn("Pairing fallito per {} (tentativo {}/{}): {}", core::log_safe(udid), failures, env.max_failures,
               core::log_safe(last_error));
    if (failures >= env.max_failures) {
      co_await send(sender, device_pairing_failed_frame(udid, PAIRING_FAILED_MESSAGE, last_error));
      co_return;
    }
    co_await core::sleep_for(env.retry_delay);
  }
}

awaitable<void> companion_auto_setup_task(std::string udid, std::string ios_version, std::string device_model,
                                          std::shared_ptr<DeviceRegistry> registry, core::FrameSender sender,
                                          std::string backend_base_url, std::string token, companion_setup_ops ops) {
  // Started by a watcher for a dashboard that may have gone since.
  if (sender.connection_closed()) co_return;
  auto slot = co_await get_or_create_device_slot(*registry, udid);
  co_await companion_auto_setup(std::move(udid), std::move(ios_version), std::move(device_model), std::move(slot),
                                std::move(registry), std::move(sender), std::move(backend_base_url), std::move(token),
                                std::move(ops));
}

namespace {

awaitable<void> run_companion_setup(std::string udid, std::string ios_version, std::string device_model,
                                    std::shared_ptr<DeviceSlot> slot, core::FrameSender sender,
                                    std::string backend_base_url, std::string token, companion_setup_ops ops,
                                    std::uint64_t presence) {
  auto permit = co_await slot->exchange_permit.acquire();
  // A dashboard that went away while this waited gets no set-up; a later watcher of the
  // phone starts its own.
  if (sender.connection_closed()) co_return;
  {
    auto link = co_await slot->companion.lock();
    if (link->has_value()) co_return;
  }
  auto installed = co_await ops.is_installed(udid);
  if (installed == false) {
    auto done = co_await ops.install(udid, std::string(ios::lockdown::macos::COMPANION_BUNDLE_ID), ios_version,
                                     device_model, backend_base_url, token, slot, sender);
    if (!done) {
      // The error can carry the backend's reply body: escaped here, kept as it is in the frame.
      log().warn("Auto-install companion fallita per {}: {}", core::log_safe(udid), core::log_safe(done.error()));
      post(sender, companion_setup_failed_frame(udid, done.error()));
      co_return;
    }
  }
  auto generation = co_await ops.connect(udid, slot, presence);
  // The phone went away meanwhile: its dashboards were told, and the opening stored nothing.
  if (slot->vanished_since(presence)) co_return;
  if (!generation) {
    log().warn("Auto-connect companion fallito per {}: {}", core::log_safe(udid),
               core::log_safe(generation.error()));
    post(sender, companion_setup_failed_frame(udid, generation.error()));
    co_return;
  }
  log().info("Companion auto-connessa per {}", core::log_safe(udid));
  post(sender, companion_connected_frame(udid));
  ops.start_wifi(co_await asio::this_coro::executor, udid, slot, sender, *generation);
}

}  // namespace

awaitable<void> companion_auto_setup(std::string udid, std::string ios_version, std::string device_model,
                                     std::shared_ptr<DeviceSlot> slot, std::shared_ptr<DeviceRegistry> registry,
                                     core::FrameSender sender, std::string backend_base_url, std::string token,
                                     companion_setup_ops ops) {
  (void)registry;
  // Read before the permit is waited for: a phone that goes while this waits is gone for it.
  const std::uint64_t presence = slot->presence();
  // The set-up runs as a task of its own, so that the phone's clean-up can abort it wherever
  // it is stuck; this waits for its end.
  auto ex = co_await asio::this_coro::executor;
  auto [handle, end] = core::spawn_joinable(
      ex,
      run_companion_setup(std::move(udid), std::move(ios_version), std::move(device_model), slot, std::move(sender),
                          std::move(backend_base_url), std::move(token), std::move(ops), presence),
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

namespace zavrik_agent::ws_server {

companion_setup_ops companion_setup_ops::real(ios::tool_runner& tools) {
  companion_setup_ops ops;
  ops.is_installed = [&tools](const std::string& udid) {
    return ios::lockdown::macos::is_companion_installed(udid, tools);
  };
  ops.install = [&tools](std::string udid, std::string bundle_id, std::string ios_version, std::string device_model,
                         std::string backend_base_url, std::string token, std::shared_ptr<DeviceSlot> slot,
                         core::FrameSender sender) {
    install_settings settings;
    settings.tools = &tools;
    return install_companion(std::move(udid), std::move(bundle_id), std::move(ios_version), std::move(device_model),
                             std::move(backend_base_url), std::move(token), std::move(slot), std::move(sender),
                             settings);
  };
  ops.connect = [&tools](std::string udid, std::shared_ptr<DeviceSlot> slot, std::uint64_t presence) {
    return connect_slot(udid, slot, presence, tools);
  };
  ops.start_wifi = [](asio::any_io_executor ex, std::string udid, std::shared_ptr<DeviceSlot> slot,
                      core::FrameSender sender, std::uint64_t generation) {
    start_link_wifi_tasks(ex, link_opener::auto_setup, udid, std::move(slot), std::move(sender), generation);
  };
  return ops;
}

}  // namespace zavrik_agent::ws_server
