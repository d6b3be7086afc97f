#include "core/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

#include "core/logging.hpp"

namespace zavrik_agent::core {

struct abort_handle::state {
  explicit state(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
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

abort_handle spawn(asio::any_io_executor ex, awaitable<void> task, std::string name) {
  abort_handle handle;
  handle.state_ = std::make_shared<abort_handle::state>(ex);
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
