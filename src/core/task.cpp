#include "core/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

#include "core/logging.hpp"

namespace zavrik_agent::core {

struct abort_handle::state {
  explicit state(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

void abort_handle::abort() const {
  if (!state_ || state_->finished) return;
  asio::dispatch(state_->strand, [s = state_] {
    if (!s->finished) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool abort_handle::finished() const { return !state_ || state_->finished; }

asio::any_io_executor base_executor(asio::any_io_executor ex) {
  while (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    asio::any_io_executor inner = s->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

abort_handle spawn(asio::any_io_executor ex, awaitable<void> task, std::string name) {
  return spawn_on(asio::make_strand(base_executor(std::move(ex))), std::move(task), std::move(name));
}

abort_handle spawn_on(asio::strand<asio::any_io_executor> strand, awaitable<void> task, std::string name) {
  abort_handle handle;
  handle.state_ = std::make_shared<abort_handle::state>(std::move(strand));
  auto s = handle.state_;
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s, name = std::move(name)](std::exception_ptr e) {
                   s->finished = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (err.code() == asio::error::operation_aborted) {
                       logger("zavrik_agent::core").debug("task '{}' interrotto", name);
                     } else {
                       logger("zavrik_agent::core").error("task '{}' terminato con errore: {}", name, err.what());
                     }
                   } catch (const std::exception& err) {
                     logger("zavrik_agent::core").error("task '{}' terminato con errore: {}", name, err.what());
                   } catch (...) {
                     logger("zavrik_agent::core").error("task '{}' terminato con errore sconosciuto", name);
                   }
                 }));
  return handle;
}

}  // namespace zavrik_agent::core
