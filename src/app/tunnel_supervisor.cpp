#include "app/tunnel_supervisor.hpp"

#include <boost/asio/steady_timer.hpp>

#include <string>

#include "core/logging.hpp"
#include "ios/tools.hpp"

namespace zavrik_agent {
namespace {

// The wait the operator is told about; tests shorten the real one but not the text.
constexpr int restart_delay_seconds = 2;

std::string optional_code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

}  // namespace

awaitable<void> tunnel_supervisor(std::chrono::steady_clock::duration restart_delay) {
  auto& log = core::logger("zavrik_agent");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto run = co_await ios::run_tool("ios", {"tunnel", "start", "--userspace"},
                                      core::run_options{.discard_output = true, .end_with_agent = true});
    if (!run) {
      log.warn("go-ios non trovato (npm install -g go-ios): {} — batteria avanzata non disponibile", run.error());
      co_return;
    }
    log.warn("go-ios tunnel uscito (codice {}) — riavvio tra {}s...", optional_code_text(run->code()),
             restart_delay_seconds);
    timer.expires_after(restart_delay);
    co_await timer.async_wait(use_awaitable);
  }
}

}  // namespace zavrik_agent
