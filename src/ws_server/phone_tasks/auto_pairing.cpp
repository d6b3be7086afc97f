/*
 * Pairs a newly seen phone in a retry loop, running idevicepair once per attempt. A trust prompt
 * on the phone is streamed to the dashboard and retried without being counted, and any other
 * failure counts toward pair_max_failures. On success it announces the pairing, reads the phone's
 * OS version and model from a listing taken after the request, and then awaits the companion
 * set-up. The loop ends early only when the connection is found closed at the start of an attempt.
 */
#include "ws_server/phone_tasks/auto_pairing.hpp"

#include "core/logging.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "ios/setup/setup.hpp"
#include "ws_server/log_target.hpp"
#include "ws_server/phone_tasks/companion_setup.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

spdlog::logger& log() { return core::logger(ws_server::LOG_TARGET); }

constexpr std::string_view TRUST_MESSAGE = "Sblocca l'iPhone e tocca 'Autorizza'";
constexpr std::string_view PAIRING_FAILED_MESSAGE = "Impossibile accoppiare il device — ricollega il cavo USB";

}  // namespace

awaitable<void> auto_pair_device(dashboard_connection conn, std::string udid) {
  using kind = ios::setup::PairOutcome::kind;
  const core::FrameSender& sender = conn.sender;
  // Read once. A value of 0 acts like 1, because the first failure makes failures 1, which is
  // already >= 0. With 3, the third failure sends the failed frame after two retry delays.
  const unsigned max_failures = conn.timing().pair_max_failures;
  // Only non-trust failures increment this, so a phone waiting for its tap is retried until the
  // connection closes.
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
      // Left empty when the listing has no entry for this UDID, and the install request then
      // carries empty strings.
      std::string ios_version, device_model;
      // The phone's record must be read now that it is paired: one read before says nothing.
      for (const auto& d : co_await list_devices(conn, {}, listing_age::read_after_request)) {
        if (d.udid != udid) continue;
        ios_version = d.os_version;
        device_model = d.model;
        break;
      }
      // The connection, slot and UDID are moved here; nothing reads them afterward because the
      // function returns next.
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
    // Only the most recent failure's text is kept, and it is the text carried by the failed frame.
    last_error = std::move(outcome.error);
    log().warn("Pairing fallito per {} (tentativo {}/{}): {}", core::log_safe(udid), failures, max_failures,
               core::log_safe(last_error));
    if (failures >= max_failures) {
      co_await queue_frame(sender, device_pairing_failed_frame(udid, PAIRING_FAILED_MESSAGE, last_error));
      co_return;
    }
    // Reached only while failures stay below the limit, so there is no delay after the final
    // failure.
    co_await core::sleep_for(conn.timing().pair_retry_delay);
  }
}

}  // namespace zavrik_agent::ws_server
