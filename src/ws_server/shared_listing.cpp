#include "ws_server/shared_listing.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/cancel.hpp"
#include "core/task.hpp"

namespace zavrik_agent::ws_server {
namespace {

using devices = shared_listing::devices;

struct flight;

// One caller waiting for a listing.
struct waiter {
  waiter(asio::any_io_executor ex, std::function<bool()> check) : done(std::move(ex), 1), stop(std::move(check)) {}

  // Signalled once, when the caller may go: the listing ended, or the caller's check said stop.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  // Written on the strand before `done` is signalled, read by the caller after it: the records
  // (none for a caller that stopped), or why the listing ended without any.
  std::optional<devices> result;
  std::string failure;
  // The flight it joined; on the strand only.
  std::weak_ptr<flight> joined;

  // Whether the caller has stopped waiting. Its check may reach into the caller's frame, which
  // is gone once an aborted caller has unwound, so the check runs under this lock and the
  // caller withdraws it under the same lock before it unwinds. A plain lock: the check only
  // reads a flag, and nothing waits while it is held.
  bool wants_to_stop() {
    std::lock_guard lock(check_mutex);
    return left || (stop && stop());
  }
  void leave() {
    std::function<bool()> withdrawn;
    std::lock_guard lock(check_mutex);
    left = true;
    withdrawn.swap(stop);
  }

 private:
  std::mutex check_mutex;
  std::function<bool()> stop;
  bool left = false;
};

// One listing and the callers waiting for it; on the strand only.
struct flight {
  std::vector<std::shared_ptr<waiter>> waiters;
  core::abort_handle task;
  // Its first phone is being read, or has been: too late for a caller that needs every phone
  // read after its request.
  bool reading = false;
};

void wake(waiter& w) { w.done.try_send(boost::system::error_code{}); }

}  // namespace

struct shared_listing::state {
  state(asio::any_io_executor ex, bool shared) : strand(asio::make_strand(core::base_executor(ex))), shared(shared) {}

  const core::task_strand strand;
  const bool shared;
  // The listing a new caller joins; none once it has ended or is ending. On the strand only.
  std::shared_ptr<flight> current;

  // The listing's own stop, asked before each phone (on the strand, where the listing runs):
  // every caller whose check says stop is let go; once none is left, no one joins the listing
  // any more and it ends.
  bool everyone_stopped(const std::shared_ptr<flight>& f) {
    std::erase_if(f->waiters, [](const std::shared_ptr<waiter>& w) {
      if (!w->wants_to_stop()) return false;
      wake(*w);
      return true;
    });
    if (f->waiters.empty()) {
      if (current == f) current.reset();
      return true;
    }
    f->reading = true;
    return false;
  }

  // The listing ended: every caller still waiting gets its records, or its failure.
  void finish(const std::shared_ptr<flight>& f, std::optional<devices> found, const std::string& failure) {
    if (current == f) current.reset();
    auto waiters = std::exchange(f->waiters, {});
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      auto& w = *waiters[i];
      if (found) {
        w.result = i + 1 == waiters.size() ? std::move(*found) : *found;
      } else {
        w.failure = failure;
      }
      wake(w);
    }
  }

  static awaitable<void> run_flight(std::shared_ptr<state> st, std::shared_ptr<flight> f, lister run) {
    std::function<bool()> stop = [st, f] { return st->everyone_stopped(f); };
    devices found;
    try {
      found = co_await run(std::move(stop));
    } catch (const std::exception& e) {
      // A fault, or the abort of a listing no one waits for: whoever is still waiting must not
      // wait for ever.
      st->finish(f, std::nullopt, std::string("device listing failed: ") + e.what());
      throw;
    } catch (...) {
      st->finish(f, std::nullopt, "device listing failed");
      throw;
    }
    st->finish(f, std::move(found), {});
  }

  // On the strand: the caller joins the listing in flight, or starts one. A listing it does not
  // join runs on for its own callers.
  void join(const std::shared_ptr<state>& self, const std::shared_ptr<waiter>& w, lister run, listing_age age) {
    if (shared && current && (age == listing_age::in_flight || !current->reading)) {
      w->joined = current;
      current->waiters.push_back(w);
      return;
    }
    auto f = std::make_shared<flight>();
    current = f;
    w->joined = f;
    f->waiters.push_back(w);
    // Started from the strand, it may run up to its first wait before this returns; nothing
    // reads its handle before then.
    f->task = core::spawn_on(strand, run_flight(self, f, std::move(run)), "device_listing");
  }

  // On the strand: an aborted caller no longer waits. The last one to go takes the listing with
  // it, as its own listing would have gone with it.
  void drop(const std::shared_ptr<waiter>& w) {
    auto f = w->joined.lock();
    if (!f) return;
    auto it = std::find(f->waiters.begin(), f->waiters.end(), w);
    if (it == f->waiters.end()) return;  // already let go, or the listing has ended
    f->waiters.erase(it);
    if (!f->waiters.empty()) return;
    if (current == f) current.reset();
    f->task.abort();
  }
};

shared_listing::shared_listing(asio::any_io_executor ex, bool shared)
    : state_(std::make_shared<state>(std::move(ex), shared)) {}

awaitable<devices> shared_listing::list(lister run, std::function<bool()> stop, listing_age age) {
  auto w = std::make_shared<waiter>(co_await asio::this_coro::executor, std::move(stop));
  asio::dispatch(state_->strand,
                 [st = state_, w, run = std::move(run), age]() mutable { st->join(st, w, std::move(run), age); });
  auto [ec] = co_await w->done.async_receive(asio::as_tuple(use_awaitable));
  if (ec) {
    // Aborted while waiting: the check goes before this frame does, and the listing learns
    // that one caller fewer waits for it.
    w->leave();
    asio::dispatch(state_->strand, [st = state_, w] { st->drop(w); });
    core::rethrow_if_cancelled(ec);
    throw boost::system::system_error(ec);
  }
  if (!w->failure.empty()) throw std::runtime_error(w->failure);
  co_return std::move(w->result).value_or(devices{});
}

}  // namespace zavrik_agent::ws_server
