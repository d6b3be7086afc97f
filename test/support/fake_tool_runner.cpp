#include "support/fake_tool_runner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <signal.h>

#include <atomic>
#include <limits>

namespace zavrik_agent::test_support {
using namespace asio::experimental::awaitable_operators;

answer answer::out(std::string stdout_text, int exit_code, std::string stderr_text) {
  answer a;
  a.output.exit_code = exit_code;
  a.output.stdout_bytes = std::move(stdout_text);
  a.output.stderr_bytes = std::move(stderr_text);
  return a;
}
answer answer::err(std::string stderr_text, int exit_code) { return out("", exit_code, std::move(stderr_text)); }
answer answer::missing(std::string text) {
  answer a;
  a.start_error = std::move(text);
  return a;
}
answer answer::held() {
  answer a;
  a.hold = true;
  return a;
}
answer answer::exited(int exit_code) {
  answer a;
  a.exits_at_once = true;
  a.output.exit_code = exit_code;
  return a;
}
answer answer::after(std::chrono::milliseconds d) const {
  answer a = *this;
  a.delay = d;
  return a;
}
answer answer::killed_by(int signal) const {
  answer a = *this;
  a.output.exit_code = -1;
  a.output.signal = signal;
  return a;
}
answer answer::with_effect(std::function<void(const std::vector<std::string>& args)> f) const {
  answer a = *this;
  a.effect = std::move(f);
  return a;
}

answer answer::then_pause(std::function<awaitable<void>()> f) const {
  answer a = *this;
  a.pause = std::move(f);
  return a;
}

namespace {

struct rule {
  std::string tool;
  std::vector<std::string> args;
  std::vector<answer> answers;
  std::size_t used = 0;

  bool matches(const std::string& t, const std::vector<std::string>& a) const {
    if (t != tool) return false;
    const bool open_ended = !args.empty() && args.back() == "**";
    const std::size_t fixed = open_ended ? args.size() - 1 : args.size();
    if (open_ended ? a.size() < fixed : a.size() != fixed) return false;
    for (std::size_t i = 0; i < fixed; ++i) {
      if (args[i] != "*" && args[i] != a[i]) return false;
    }
    return true;
  }
};

// A wait that ends when released (from any thread) or when its awaiting task is aborted.
struct gate {
  explicit gate(asio::any_io_executor ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::atomic<bool> open{false};

  void release() {
    if (!open.exchange(true)) channel.try_send(boost::system::error_code{});
  }
  awaitable<void> wait() {
    co_await channel.async_receive(use_awaitable);
    channel.try_send(boost::system::error_code{});  // later waits end at once too
  }
};

std::string joined(const std::string& tool, const std::vector<std::string>& args) {
  std::string s = tool;
  for (const auto& a : args) s += " " + a;
  return s;
}

}  // namespace

struct fake_tool_runner::shared {
  mutable std::mutex mutex;
  std::vector<rule> rules;
  std::vector<std::vector<std::string>> calls;
  // Each held run's gate with its state, which a release marks ended.
  std::vector<std::pair<std::shared_ptr<gate>, std::shared_ptr<fake_run_state>>> held;
  std::vector<std::shared_ptr<fake_run_state>> runs;
  std::vector<std::shared_ptr<fake_child_state>> children;
  std::vector<abandoned_run> abandoned;
  int next_pid = 4000000;

  // Records the call and picks its answer.
  answer pick(const std::string& tool, const std::vector<std::string>& args) {
    std::lock_guard lock(mutex);
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    calls.push_back(std::move(argv));
    for (auto& r : rules) {
      if (!r.matches(tool, args)) continue;
      const answer& a = r.answers[std::min(r.used, r.answers.size() - 1)];
      ++r.used;
      return a;
    }
    return answer::missing("fake: no answer for " + joined(tool, args));
  }
};

namespace {

class fake_child final : public running_program {
 public:
  fake_child(asio::any_io_executor ex, std::shared_ptr<fake_tool_runner::shared> sh,
             std::shared_ptr<fake_child_state> st, int pid, std::optional<exit_status> ended)
      : shared_(std::move(sh)), state_(std::move(st)), pid_(pid), status_(ended), exit_(std::make_shared<gate>(ex)) {
    if (status_) exit_->release();
  }
  ~fake_child() override { state_->dropped = true; }

  int pid() const override { return pid_; }
  void kill() override {
    if (status_) return;
    state_->killed = true;
    state_->calls_when_killed = call_count();
    status_ = exit_status{-1, SIGKILL};
    exit_->release();
  }
  awaitable<exit_status> wait() override {
    co_await exit_->wait();
    mark_reaped();
    co_return *status_;
  }
  std::optional<exit_status> try_wait() override {
    if (status_) mark_reaped();
    return status_;
  }

 private:
  std::size_t call_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls.size();
  }
  void mark_reaped() {
    if (state_->reaped) return;
    state_->reaped = true;
    state_->calls_when_reaped = call_count();
  }

  std::shared_ptr<fake_tool_runner::shared> shared_;
  std::shared_ptr<fake_child_state> state_;
  int pid_;
  std::optional<exit_status> status_;
  std::shared_ptr<gate> exit_;
};

}  // namespace

fake_tool_runner::fake_tool_runner() : shared_(std::make_shared<shared>()) {}
fake_tool_runner::~fake_tool_runner() = default;

void fake_tool_runner::on(std::string tool, std::vector<std::string> args, std::vector<answer> answers) {
  if (answers.empty()) answers.push_back(answer::out(""));
  std::lock_guard lock(shared_->mutex);
  shared_->rules.push_back(rule{std::move(tool), std::move(args), std::move(answers)});
}

std::vector<std::vector<std::string>> fake_tool_runner::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

std::vector<std::vector<std::string>> fake_tool_runner::calls_of(const std::string& tool) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : shared_->calls) {
    if (c.front() == tool) out.emplace_back(c.begin() + 1, c.end());
  }
  return out;
}

void fake_tool_runner::release_held() {
  decltype(shared_->held) held;
  {
    std::lock_guard lock(shared_->mutex);
    held.swap(shared_->held);
    for (auto& [g, st] : held) {
      if (!st->killed) st->running = false;
    }
  }
  for (auto& [g, st] : held) g->release();
}

std::vector<std::shared_ptr<const fake_run_state>> fake_tool_runner::runs() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->runs.begin(), shared_->runs.end()};
}

std::vector<abandoned_run> fake_tool_runner::abandoned() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->abandoned;
}

std::vector<std::shared_ptr<const fake_child_state>> fake_tool_runner::children() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->children.begin(), shared_->children.end()};
}

awaitable<core::outcome<ToolOutput>> fake_tool_runner::run(std::string tool, std::vector<std::string> args,
                                                           core::run_options options) {
  auto sh = shared_;
  answer a = sh->pick(tool, args);
  auto st = std::make_shared<fake_run_state>();
  st->argv.push_back(tool);
  st->argv.insert(st->argv.end(), args.begin(), args.end());
  st->options = options;
  st->started = std::chrono::steady_clock::now();
  if (a.effect) a.effect(args);
  {
    std::lock_guard lock(sh->mutex);
    sh->runs.push_back(st);
  }
  // The caller stops waiting: a real child is killed only when the options ask for it.
  struct on_abandon {
    std::shared_ptr<shared> sh;
    std::shared_ptr<fake_run_state> st;
    bool kill;
    bool ended = false;
    ~on_abandon() {
      if (ended) return;
      std::lock_guard lock(sh->mutex);
      st->abandoned = true;
      if (kill) {
        st->killed = true;
        st->running = false;
      }
    }
  } guard{sh, st, options.kill_on_abandon};
  auto ex = co_await asio::this_coro::executor;
  if (a.pause) co_await a.pause();
  if (a.delay.count() > 0) {
    asio::steady_timer t(ex, a.delay);
    co_await t.async_wait(use_awaitable);
  }
  if (a.hold && !a.start_error) {
    auto g = std::make_shared<gate>(ex);
    {
      std::lock_guard lock(sh->mutex);
      sh->held.emplace_back(g, st);
    }
    // A guard, so that a wait ended early either way (an abort, or the frame destroyed) counts.
    // However the wait ends, its gate leaves the held list: a gate kept past the run's end could
    // outlive the io_context its channel belongs to, whose service it needs to be destroyed.
    struct note_abandon {
      std::shared_ptr<shared> sh;
      std::shared_ptr<gate> g;
      std::vector<std::string> argv;
      bool kill;
      bool ended = false;
      ~note_abandon() {
        std::lock_guard lock(sh->mutex);
        std::erase_if(sh->held, [this](const auto& entry) { return entry.first == g; });
        if (!ended) sh->abandoned.push_back({std::move(argv), kill});
      }
    } note{sh, g, {}, options.kill_on_abandon};
    note.argv.push_back(tool);
    note.argv.insert(note.argv.end(), args.begin(), args.end());
    co_await g->wait();
    note.ended = true;
  }
  guard.ended = true;
  {
    std::lock_guard lock(sh->mutex);
    st->running = false;
  }
  if (a.start_error) co_return core::fail(*a.start_error);
  co_return a.output;
}

awaitable<std::optional<core::outcome<ToolOutput>>> fake_tool_runner::run_for(
    std::chrono::steady_clock::duration limit, std::string tool, std::vector<std::string> args,
    core::run_options options) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (run(std::move(tool), std::move(args), options) || timer.async_wait(use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

awaitable<core::outcome<std::unique_ptr<running_program>>> fake_tool_runner::start(std::string tool,
                                                                                   std::vector<std::string> args) {
  auto sh = shared_;
  answer a = sh->pick(tool, args);
  if (a.effect) a.effect(args);
  auto ex = co_await asio::this_coro::executor;
  if (a.pause) co_await a.pause();
  if (a.delay.count() > 0) {
    asio::steady_timer t(ex, a.delay);
    co_await t.async_wait(use_awaitable);
  }
  if (a.start_error) co_return core::fail(*a.start_error);
  auto st = std::make_shared<fake_child_state>();
  st->argv.push_back(tool);
  st->argv.insert(st->argv.end(), args.begin(), args.end());
  int pid;
  {
    std::lock_guard lock(sh->mutex);
    sh->children.push_back(st);
    pid = sh->next_pid++;
  }
  std::optional<exit_status> ended;
  if (a.exits_at_once) ended = exit_status{a.output.exit_code, a.output.signal};
  co_return std::unique_ptr<running_program>(std::make_unique<fake_child>(ex, sh, st, pid, ended));
}

}  // namespace zavrik_agent::test_support
