#include "ios/lockdown/macos/devmode.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <optional>

#include "core/cancel.hpp"
#include "core/logging.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "ios/lockdown/macos/log_target.hpp"
#include "ios/lockdown/macos/wrappers.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

using namespace asio::experimental::awaitable_operators;

spdlog::logger& log() { return core::logger(macos::LOG_TARGET); }

}  // namespace

// One enable command and the calls waiting on it.
struct enable_run {
  explicit enable_run(asio::any_io_executor ex) : ended(std::move(ex), 1) {}
  // Holds one token once the command has ended; each waiter that takes it puts it back.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
  // Set under the table's mutex before the token is sent. None when the run was torn down
  // without an outcome (the event loop going away).
  bool done = false;
  std::optional<core::outcome<ToolOutput>> outcome;
};

struct dev_mode_enables::table {
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<enable_run>, std::less<>> runs;
};

namespace {

// Runs the enable command to its end, however long that takes, so that its child is reaped
// and its pipes closed when it ends; then lets every waiter have its outcome.
awaitable<void> run_enable(std::string udid, tool_runner& tools, std::shared_ptr<enable_run> run,
                           std::shared_ptr<dev_mode_enables::table> table) {
  // The table entry goes however this frame ends, so a later click starts afresh.
  struct finish {
    std::string udid;
    std::shared_ptr<enable_run> run;
    std::shared_ptr<dev_mode_enables::table> table;
    ~finish() {
      {
        std::lock_guard lock(table->mutex);
        run->done = true;
        if (auto it = table->runs.find(udid); it != table->runs.end() && it->second == run) table->runs.erase(it);
      }
      run->ended.try_send(boost::system::error_code{});
    }
  } finish{udid, run, table};
  auto out = co_await tools.run("idevicedevmodectl", {"-u", udid, "enable"});
  std::lock_guard lock(table->mutex);
  run->outcome = std::move(out);
}

// The run's outcome, or none when `limit` elapsed first (the command keeps running).
awaitable<std::optional<core::outcome<ToolOutput>>> wait_for(enable_run& run, dev_mode_enables::table& table,
                                                             std::chrono::milliseconds limit) {
  auto ended = [&]() -> std::optional<std::optional<core::outcome<ToolOutput>>> {
    std::lock_guard lock(table.mutex);
    if (!run.done) return std::nullopt;
    return run.outcome;
  };
  if (!ended()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got = co_await (run.ended.async_receive(asio::as_tuple(use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(use_awaitable)));
    // An abort of the caller cancels both waits: either side may then report it.
    auto [ec] = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
    core::rethrow_if_cancelled(ec);
    if (got.index() == 0) run.ended.try_send(boost::system::error_code{});
  }
  co_return ended().value_or(std::nullopt);
}

}  // namespace

dev_mode_enables::dev_mode_enables() : table_(std::make_shared<table>()) {}

dev_mode_enables& dev_mode_enables::shared() {
  static dev_mode_enables enables;
  return enables;
}

std::size_t dev_mode_enables::running() const {
  std::lock_guard lock(table_->mutex);
  return table_->runs.size();
}

awaitable<bool> enable_developer_mode(const std::string& udid, tool_runner& tools, dev_mode_timing timing,
                                      dev_mode_enables& enables) {
  auto ex = co_await asio::this_coro::executor;
  auto table = enables.table_;
  std::shared_ptr<enable_run> run;
  bool start = false;
  {
    std::lock_guard lock(table->mutex);
    auto& slot = table->runs[udid];
    if (!slot) {
      slot = std::make_shared<enable_run>(ex);
      start = true;
    }
    run = slot;
  }
  if (start) core::spawn(ex, run_enable(udid, tools, run, table), "idevicedevmodectl enable");

  auto enabled = co_await wait_for(*run, *table, timing.enable_limit);
  if (!enabled) {
    log().warn("idevicedevmodectl enable {}: timeout (passcode presente o reboot lento?)", core::log_safe(udid));
  } else if (!*enabled) {
    log().warn("idevicedevmodectl non trovato: {}", core::log_safe(enabled->error()));
    co_return false;
  } else {
    const auto& out = enabled->value();
    log().debug("idevicedevmodectl enable {} → status={} stderr={}", core::log_safe(udid), out.status_text(),
                core::log_safe(core::trim(out.stderr_text())));
  }

  auto state = co_await query_developer_mode(udid, tools);
  if (state == true) co_return true;

  // A false first answer still waits for the polls: the phone may be on its way to a reboot.
  bool reported_off = false;
  for (int poll = 0; poll < DEV_MODE_POLLS && !reported_off; ++poll) {
    co_await core::sleep_for(timing.poll_interval);
    state = co_await query_developer_mode(udid, tools);
    if (state == true) co_return true;
    reported_off = state == false;
  }
  if (!reported_off) co_return false;

  for (int attempt = 0; attempt < DEV_MODE_CONFIRMS; ++attempt) {
    // Its outcome is not looked at, a time-out included; a hung confirm must not hold the
    // click, nor stay behind with its process and pipes.
    (void)co_await tools.run_for(timing.confirm_limit, "idevicedevmodectl", {"-u", udid, "confirm"},
                                 core::run_options{.kill_on_abandon = true});
    if (co_await query_developer_mode(udid, tools) == true) co_return true;
    co_await core::sleep_for(timing.after_confirm);
  }
  co_return false;
}

}  // namespace zavrik_agent::ios::lockdown::macos
