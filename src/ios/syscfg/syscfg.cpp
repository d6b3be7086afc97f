#include "ios/syscfg/syscfg.hpp"

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "ios/syscfg/lockdown.hpp"
#include "ios/syscfg/log_target.hpp"
#include "ios/syscfg/pairing.hpp"
#include "ios/syscfg/syscfg_reply.hpp"
#include "ios/syscfg/tls.hpp"
#include "ios/syscfg/usbmux.hpp"

namespace zavrik_agent::ios::syscfg {
namespace {

spdlog::logger& log() { return core::logger(syscfg::LOG_TARGET); }

// The record usbmuxd keeps for the phone, asked on a connection of its own; none when usbmuxd
// cannot be reached or has none.
awaitable<std::optional<std::string>> pairing_record_from_usbmuxd(const std::string& udid,
                                                                 std::chrono::milliseconds step) {
  auto conn = co_await usbmux_open(step);
  if (!conn) {
    log().debug("ReadPairRecord non riuscito: {}", core::log_safe(conn.error()));
    co_return std::nullopt;
  }
  auto record = co_await usbmux_read_pair_record(*conn, udid);
  if (!record) {
    log().debug("ReadPairRecord non riuscito: {}", core::log_safe(record.error()));
    co_return std::nullopt;
  }
  co_return std::move(*record);
}

// Loads the record from the first readable candidate file, else from usbmuxd (a Mac's own
// records are readable by root only); when neither has one, the error lists the files tried.
// A file is read and parsed in one trip to the blocking pool; a record usbmuxd served is parsed
// in a second.
awaitable<core::outcome<PairingRecord>> load_pairing_record(const std::string& udid, std::chrono::milliseconds step) {
  struct from_file {
    core::outcome<pairing_file> file;
    std::optional<core::outcome<PairingRecord>> record;  // set when the file was read
  };
  auto read = co_await core::run_blocking([udid] {
    from_file out{read_first_pairing_file(pairing_record_paths(udid)), std::nullopt};
    if (out.file) out.record = parse_pairing_record(out.file->bytes);
    return out;
  });
  core::outcome<PairingRecord> record = core::fail("");
  if (read.file) {
    log().debug("Pairing record letto da: {}", core::log_safe(read.file->path));
    record = std::move(*read.record);
  } else {
    auto served = co_await pairing_record_from_usbmuxd(udid, step);
    if (!served) co_return read.file.take_failure();
    log().debug("Pairing record letto da: usbmuxd");
    record = co_await core::run_blocking([bytes = std::move(*served)] { return parse_pairing_record(bytes); });
  }
  if (!record) co_return record.take_failure();
  log().debug("Pairing record loaded for {}, HostID={}", core::log_safe(udid), core::log_safe(record->host_id));
  co_return record;
}

// The lockdown part on the first connection: session, TLS, StartService. Returns the service
// port in host byte order. The connection is consumed and closed when this returns.
awaitable<core::outcome<std::uint16_t>> start_diagnostics_relay(UsbmuxConnection conn, const PairingRecord& record) {
  usbmux_stream& plain = conn.stream;
  const auto step = conn.io_limit;

  if (auto sent = co_await lockdown_send(plain, lockdown_request("QueryType"), step); !sent) {
    co_return sent.take_failure();
  }
  auto query_type = co_await lockdown_recv(plain, step);
  if (!query_type) co_return query_type.take_failure();
  log().debug("lockdown QueryType: {}", core::log_safe(query_type_for_log(query_type->ref())));

  if (auto sent = co_await lockdown_send(plain, start_session_request(record.host_id), step); !sent) {
    co_return sent.take_failure();
  }
  auto session = co_await lockdown_recv(plain, step);
  if (!session) co_return session.take_failure();
  if (auto err = check_lockdown_error(session->ref(), "StartSession")) co_return core::fail(std::move(*err));
  // Only logged: the phone expects TLS from here on either way.
  bool ssl = session->ref().get("EnableSessionSSL").bool_value().value_or(false);
  log().debug("lockdown StartSession: EnableSessionSSL={}", ssl);

  // Parsing the key and building the context is CPU work that may read OpenSSL's
  // configuration on first use: off the event loop, with copies the pool thread owns.
  auto context = co_await core::run_blocking(
      [certificate = record.host_certificate, key = record.host_private_key]() -> core::outcome<asio::ssl::context> {
        auto identity = load_pairing_identity(certificate, key);
        if (!identity) return identity.take_failure();
        return make_tls_context(*identity);
      });
  if (!context) co_return context.take_failure();
  tls_stream tls(std::move(conn.stream), *context);
  if (auto shook = co_await tls_handshake(tls, step); !shook) co_return shook.take_failure();

  if (auto sent = co_await lockdown_send(tls, start_service_request(DIAGNOSTICS_RELAY_SERVICE), step); !sent) {
    co_return sent.take_failure();
  }
  auto service = co_await lockdown_recv(tls, step);
  if (!service) co_return service.take_failure();
  if (auto err = check_lockdown_error(service->ref(), "StartService")) co_return core::fail(std::move(*err));
  auto raw_port = start_service_port(service->ref());
  if (!raw_port) co_return raw_port.take_failure();
  auto port = static_cast<std::uint16_t>(*raw_port & 0xFFFF);
  log().debug("lockdown StartService {}: port={} (raw={})", DIAGNOSTICS_RELAY_SERVICE, swap_port(port), *raw_port);
  // Dropping the TLS stream closes the socket: nothing plain is ever sent on it again. No
  // close_notify exchange, which would wait on the phone without a bound.
  co_return port;
}

// The query's steps, each wait bounded by `step`.
awaitable<core::outcome<SysCfgInfo>> run_query(const std::string& udid, std::chrono::milliseconds step) {
  auto record = co_await load_pairing_record(udid, step);
  if (!record) co_return record.take_failure();

  auto conn = co_await usbmux_open(step);
  if (!conn) co_return conn.take_failure();
  auto devices = co_await usbmux_list_devices(*conn);
  if (!devices) co_return devices.take_failure();
  auto device_id = find_device_id(*devices, udid);
  if (!device_id) co_return device_id.take_failure();
  log().debug("query_syscfg: DeviceID={} for UDID={}", *device_id, core::log_safe(udid));

  auto lockdown = co_await usbmux_connect(std::move(*conn), *device_id, LOCKDOWN_PORT);
  if (!lockdown) co_return lockdown.take_failure();
  auto port = co_await start_diagnostics_relay(std::move(*lockdown), *record);
  if (!port) co_return port.take_failure();

  auto relay_conn = co_await usbmux_open(step);
  if (!relay_conn) co_return relay_conn.take_failure();
  auto relay = co_await usbmux_connect(std::move(*relay_conn), *device_id, *port);
  if (!relay) co_return relay.take_failure();
  if (auto sent = co_await lockdown_send(relay->stream, lockdown_request("SysCfgDict"), step); !sent) {
    co_return sent.take_failure();
  }
  auto reply = co_await lockdown_recv(relay->stream, step);
  if (!reply) co_return reply.take_failure();
  log().debug("query_syscfg: got SysCfgDict response");
  co_return parse_syscfg_reply(reply->ref());
}

}  // namespace

awaitable<core::outcome<SysCfgInfo>> query_syscfg(const std::string& udid, syscfg_bounds bounds) {
  using namespace asio::experimental::awaitable_operators;
  // Each step is bounded by itself; this bounds their sum, so that a peer that answers every
  // step just in time cannot stretch the query either. The steps' connections close as the
  // query's frame unwinds.
  asio::steady_timer timer(co_await asio::this_coro::executor, bounds.whole);
  auto got = co_await (run_query(udid, bounds.step) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  auto [ec] = std::get<1>(got);
  core::rethrow_if_cancelled(ec);
  co_return core::fail("SysCfg query: timed out after " + bound_text(bounds.whole));
}

}  // namespace zavrik_agent::ios::syscfg
