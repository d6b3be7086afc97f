#include "ws_server/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <chrono>

#include "core/logging.hpp"
#include "core/task.hpp"
#include "ws_server/log_target.hpp"
#include "ws_server/session.hpp"

namespace zavrik_agent::ws_server {
namespace {

// Failures of one accept that say nothing about the listener: out of descriptors or memory for
// now, or a peer that left before it was taken. The listener stays and tries again shortly.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// Long enough for descriptors to come free, short enough that a dashboard hardly notices.
constexpr std::chrono::milliseconds accept_retry_pause{100};

}  // namespace

awaitable<core::outcome<void>> run_ws_server(AgentConfig config) {
  using tcp = asio::ip::tcp;
  auto state = std::make_shared<server_state>();
  state->jwt_secret = std::move(config.jwt_secret);
  state->backend_base_url = std::move(config.backend_base_url);
  state->allowed_origins = std::move(config.allowed_origins);
  state->upgrade_deadline = config.upgrade_deadline;
  state->slow_consumer_bound = config.slow_consumer_bound;
  auto ex = co_await asio::this_coro::executor;
  state->registry = std::make_shared<DeviceRegistry>(core::base_executor(ex), COMPANION_PORT, config.shared_listings);
  state->services = agent_services::real();
  std::string address = "127.0.0.1:" + std::to_string(WS_PORT);
  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), WS_PORT);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) co_return core::fail(ec.message());

  auto& log = core::logger(ws_server::LOG_TARGET);
  log.info("WebSocket server in ascolto su ws://{}", address);
  while (true) {
    // Each connection's session and writer share one serial executor, the socket's.
    auto serial = core::serial_executor(ex);
    auto [aec, socket] = co_await acceptor.async_accept(serial, asio::as_tuple(use_awaitable));
    if (aec == asio::error::would_block || aec == asio::error::try_again) continue;
    if (aec && is_transient_accept_error(aec)) {
      log.warn("Accettazione connessione non riuscita ({}): nuovo tentativo tra {} ms", aec.message(),
               accept_retry_pause.count());
      co_await core::sleep_for(accept_retry_pause);
      continue;
    }
    if (aec) break;  // the server stops for good, without a word
    boost::system::error_code pec;
    // Frames are small and often written back to back (a reply, then progress): without this
    // each later one waits for the dashboard's delayed acknowledgement of the first, 40 ms.
    socket.set_option(tcp::no_delay(true), pec);
    auto peer = socket.remote_endpoint(pec);
    log.info("Nuova connessione da {}:{}", peer.address().to_string(), peer.port());
    core::spawn_on(serial, handle_connection(std::move(socket), state, serial), "handle_connection");
  }
  co_return core::outcome<void>{};
}

}  // namespace zavrik_agent::ws_server
