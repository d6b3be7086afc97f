#include "core/process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

#include "core/cancel.hpp"
#include "core/child_reaper.hpp"
#include "core/log_target.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "core/text.hpp"

extern char** environ;

namespace zavrik_agent::core {
using namespace asio::experimental::awaitable_operators;
using descriptor = asio::posix::stream_descriptor;

namespace {

// The signal's abbreviation without "SIG", such as "KILL"; null when unknown.
const char* signal_abbrev(int sig) {
#if defined(__GLIBC__)
  return sigabbrev_np(sig);
#else
  return (sig > 0 && sig < NSIG) ? sys_signame[sig] : nullptr;  // lower case on BSDs
#endif
}

// A pipe whose two ends are closed on exec (the child gets them only through dup2). Neither end
// takes fd 0, 1 or 2 when the agent runs without one of those: the child's file actions then
// never mistake a pipe end for a standard stream of the agent's.
int cloexec_pipe(int fds[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
#else
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
#endif
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > STDERR_FILENO) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      if (fds[1 - i] >= 0) ::close(fds[1 - i]);
      fds[0] = fds[1] = -1;
      errno = err;
      return -1;
    }
  }
  return 0;
}

}  // namespace

std::string exit_status::text() const {
  if (signal) {
    std::string name = signal_abbrev(*signal) ? signal_abbrev(*signal) : "";
    for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "signal: " + std::to_string(*signal) + (name.empty() ? "" : " (SIG" + name + ")");
  }
  return "exit status: " + std::to_string(exit_code);
}

exit_status exit_status::from_wait_status(int status) {
  exit_status s;
  if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.exit_code = -1;
  } else {
    s.exit_code = WEXITSTATUS(status);
  }
  return s;
}

std::string ToolOutput::status_text() const { return exit_status{exit_code, signal}.text(); }

std::string ToolOutput::stdout_text() const { return lossy_utf8(stdout_bytes); }
std::string ToolOutput::stderr_text() const { return lossy_utf8(stderr_bytes); }

namespace {

// Children to end with the agent; a pid leaves the set once the child is reaped.
struct agent_bound_children {
  std::mutex mutex;
  std::set<pid_t> pids;
};

agent_bound_children& bound_children() {
  static agent_bound_children c;
  return c;
}

void bind_to_agent(pid_t pid) {
  auto& c = bound_children();
  std::lock_guard lock(c.mutex);
  c.pids.insert(pid);
}

void unbind_from_agent(pid_t pid) {
  auto& c = bound_children();
  std::lock_guard lock(c.mutex);
  c.pids.erase(pid);
}

struct fd_pair {
  int fd[2] = {-1, -1};  // read end, write end
  int& read = fd[0];
  int& write = fd[1];
  fd_pair() = default;
  fd_pair(const fd_pair&) = delete;
  ~fd_pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

// The started child: its pid and the parent's ends of the output pipes.
struct child {
  pid_t pid = -1;
  bool reaped = false;
  std::optional<descriptor> out, err;
};

// posix_spawn's two set-up objects, destroyed however the start ends. Destroying fails only
// for an object never set up, which the flags rule out: a failure is a bug, logged, and by
// then the start has already succeeded or failed on its own.
struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  spawn_setup() = default;
  spawn_setup(const spawn_setup&) = delete;
  ~spawn_setup() {
    if (actions_ready) {
      report_failed_destroy(posix_spawn_file_actions_destroy(&actions), "posix_spawn_file_actions_destroy");
    }
    if (attr_ready) report_failed_destroy(posix_spawnattr_destroy(&attr), "posix_spawnattr_destroy");
  }
  static void report_failed_destroy(int rc, const char* call) {
    if (rc != 0) logger(core::LOG_TARGET).error("{} failed: {}", call, std::system_category().message(rc));
  }
};

// The start error for a set-up call that failed; none when `rc` is success.
std::optional<std::string> setup_failed(int rc, const char* call) {
  if (rc == 0) return std::nullopt;
  return std::string(call) + " failed: " + std::system_category().message(rc);
}

enum class stream_source { null_device, pipe, agent };

// Gives the child `fd` (0, 1 or 2) from `source`. Each of the three is named in every mode:
// under POSIX_SPAWN_CLOEXEC_DEFAULT (macOS) a descriptor no action names is closed, and a
// child without its standard streams hands fds 0 to 2 to the first sockets it opens, which
// its error messages are then written into.
std::optional<std::string> add_stream(posix_spawn_file_actions_t& a, int fd, stream_source source, int pipe_end) {
  if (source == stream_source::agent) {
    // The agent was started without this stream, and the number is free or taken by a
    // descriptor of its own (all of which are close-on-exec): the child gets /dev/null.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC)) source = stream_source::null_device;
  }
  switch (source) {
    case stream_source::pipe:
      return setup_failed(posix_spawn_file_actions_adddup2(&a, pipe_end, fd), "posix_spawn_file_actions_adddup2");
    case stream_source::null_device:
      return setup_failed(
          posix_spawn_file_actions_addopen(&a, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0),
          "posix_spawn_file_actions_addopen");
    case stream_source::agent:
#if defined(__APPLE__)
      return setup_failed(posix_spawn_file_actions_addinherit_np(&a, fd), "posix_spawn_file_actions_addinherit_np");
#else
      // dup2 onto itself clears close-on-exec and otherwise keeps the descriptor as it is.
      return setup_failed(posix_spawn_file_actions_adddup2(&a, fd, fd), "posix_spawn_file_actions_adddup2");
#endif
  }
  return std::nullopt;
}

outcome<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args, const run_options& opt,
                           fd_pair& out, fd_pair& err) {
  spawn_setup s;
  if (auto e = setup_failed(posix_spawn_file_actions_init(&s.actions), "posix_spawn_file_actions_init")) {
    return fail(*e);
  }
  s.actions_ready = true;
  const auto in_source =
      opt.inherit_stdio || opt.inherit_stdin ? stream_source::agent : stream_source::null_device;
  const auto out_source = opt.inherit_stdio    ? stream_source::agent
                          : opt.discard_output ? stream_source::null_device
                                               : stream_source::pipe;
  for (auto [fd, source, pipe_end] : {std::tuple{STDIN_FILENO, in_source, -1},
                                      std::tuple{STDOUT_FILENO, out_source, out.write},
                                      std::tuple{STDERR_FILENO, out_source, err.write}}) {
    if (auto e = add_stream(s.actions, fd, source, pipe_end)) return fail(*e);
  }
  // Nothing of the agent's (listening socket, device tunnels) may leak into a child.
#if defined(__GLIBC__)
  if (auto e = setup_failed(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3),
                            "posix_spawn_file_actions_addclosefrom_np")) {
    return fail(*e);
  }
#endif
  if (opt.working_dir) {
    if (auto e = setup_failed(posix_spawn_file_actions_addchdir_np(&s.actions, opt.working_dir->c_str()),
                              "posix_spawn_file_actions_addchdir_np")) {
      return fail(*e);
    }
  }
  if (auto e = setup_failed(posix_spawnattr_init(&s.attr), "posix_spawnattr_init")) return fail(*e);
  s.attr_ready = true;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // SIGPIPE ignored here must not stay ignored there, nor a signal blocked by the calling thread.
  for (auto e : {setup_failed(posix_spawnattr_setflags(&s.attr, flags), "posix_spawnattr_setflags"),
                 setup_failed(posix_spawnattr_setsigdefault(&s.attr, &all), "posix_spawnattr_setsigdefault"),
                 setup_failed(posix_spawnattr_setsigmask(&s.attr, &none), "posix_spawnattr_setsigmask")}) {
    if (e) return fail(*e);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return fail(std::system_category().message(rc));
  return pid;
}

// "64 MiB", "8 KiB" or "100 bytes".
std::string size_text(std::size_t n) {
  if (n != 0 && n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n != 0 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

const char* stream_name(output_stream which) {
  return which == output_stream::out ? "standard output" : "standard error";
}

// Thrown by a reader past its bound, only to make the `&&` group cancel the other readers at
// once; the run turns it into its failure value at once. Which reader threw is kept in its own
// flag, since the group reports only the first of several exceptions.
[[noreturn]] void throw_over_bound(bool& over) {
  over = true;
  throw boost::system::system_error(asio::error::message_size);
}

// Reads a stream to its end, keeping at most `limit` bytes; sets `over` past it.
awaitable<void> read_all(descriptor& d, std::string& out, std::size_t limit, bool& over) {
  char buf[16384];
  while (true) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (n > limit - out.size()) throw_over_bound(over);
    out.append(buf, n);
    if (ec) {
      rethrow_if_cancelled(ec);
      co_return;
    }
  }
}

// Reads a stream to its end, handing each complete line to `on_line` as soon as it is in; a
// last line without a line end is handed over at the end. A line longer than `limit`, complete
// or pending, sets `over`.
awaitable<void> read_lines(descriptor& d, output_stream which, const line_handler& on_line, std::size_t limit,
                           bool& over) {
  char buf[8192];
  std::string pending;
  std::size_t searched = 0;  // bytes of `pending` known to hold no line end
  while (true) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    pending.append(buf, n);
    std::size_t start = 0;
    std::size_t pos;
    while ((pos = pending.find('\n', std::max(start, searched))) != std::string::npos) {
      std::string_view line(pending.data() + start, pos - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > limit) throw_over_bound(over);
      on_line(which, line);
      start = pos + 1;
    }
    pending.erase(0, start);
    if (pending.size() > limit) throw_over_bound(over);
    searched = pending.size();
    if (ec) {
      rethrow_if_cancelled(ec);
      // The end of the stream, or a read error, which ends it too.
      if (!pending.empty()) on_line(which, pending);
      co_return;
    }
  }
}

// Waits for the child's exit and returns its wait status, holding no thread meanwhile.
awaitable<int> wait_exit(pid_t pid) {
#if defined(__linux__) && !defined(ZAVRIK_NO_PIDFD)
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    descriptor d(co_await asio::this_coro::executor, pidfd);
    auto [ec] = co_await d.async_wait(descriptor::wait_read, asio::as_tuple(use_awaitable));
    rethrow_if_cancelled(ec);
    // The child has ended, so this does not block.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return status;
  }
#endif
  // No pidfd (macOS, or turned off): the SIGCHLD reaper.
  co_return co_await await_child_exit(pid);
}

// Reads a stream to its end, keeping nothing.
awaitable<void> drain(descriptor& d) {
  char buf[16384];
  while (true) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// Keeps an abandoned child's pipes drained and reaps it when it ends. All three at once: a
// child blocked on one full pipe never ends, and a grandchild may hold the pipes open long
// after the child itself has ended.
awaitable<void> reap(std::shared_ptr<child> c) {
  if (c->out) {
    co_await (wait_exit(c->pid) && drain(*c->out) && drain(*c->err));
  } else {
    co_await wait_exit(c->pid);
  }
}

// Set once the agent stops: every abandoned child is then killed.
std::atomic<bool> killing_abandoned{false};

// The caller stopped waiting: the child is killed when asked (or when the agent stops), and
// reaped in the background either way (a live one is drained meanwhile); the caller unwinds as
// cancelled.
[[noreturn]] void abandon_child(const asio::any_io_executor& ex, std::shared_ptr<child> c, bool kill_it) {
  if (kill_it || killing_abandoned.load()) ::kill(c->pid, SIGKILL);
  spawn(ex, reap(std::move(c)), "reap child");
  throw boost::system::system_error(asio::error::operation_aborted);
}

// A run that failed while its child still runs: the child is killed and reaped before the
// failure is returned. Its pipes close first, so a grandchild still writing gets EPIPE
// instead of holding the run open. A caller that stops waiting meanwhile leaves the reaping to
// the background.
awaitable<void> end_child(const asio::any_io_executor& ex, std::shared_ptr<child> c) {
  ::kill(c->pid, SIGKILL);
  c->out.reset();
  c->err.reset();
  try {
    co_await wait_exit(c->pid);
  } catch (const boost::system::system_error&) {
    abandon_child(ex, std::move(c), true);
  }
}

// A run from its start to its finish: the child, the parent's ends of its output pipes when
// they are piped, its place among the children to end with the agent, and which stream went
// past its bound.
struct child_run {
  std::shared_ptr<child> c = std::make_shared<child>();
  pid_t pid = -1;
  bool bound_to_agent = false;
  bool out_over = false, err_over = false;
  child_run() = default;
  child_run(const child_run&) = delete;
  ~child_run() {
    if (bound_to_agent) unbind_from_agent(pid);
  }
};

// Starts the child, with its output piped unless `options` discards or inherits it. The
// failure is the start error's text.
outcome<std::unique_ptr<child_run>> start_run(const asio::any_io_executor& ex, const std::string& program,
                                              const std::vector<std::string>& args, const run_options& options) {
  fd_pair out, err;
  const bool piped = !options.inherit_stdio && !options.discard_output;
  if (piped && (cloexec_pipe(out.fd) != 0 || cloexec_pipe(err.fd) != 0)) {
    return fail(std::system_category().message(errno));
  }
  auto pid = spawn_child(program, args, options, out, err);
  if (!pid) return pid.take_failure();

  auto run = std::make_unique<child_run>();
  run->pid = run->c->pid = *pid;
  if (options.end_with_agent) {
    bind_to_agent(run->pid);
    run->bound_to_agent = true;
  }
  if (piped) {
    ::close(std::exchange(out.write, -1));
    ::close(std::exchange(err.write, -1));
    run->c->out.emplace(ex, std::exchange(out.read, -1));
    run->c->err.emplace(ex, std::exchange(err.read, -1));
  }
  return run;
}

// Awaits `reading`, the runner's loop over the child's output (which may await the exit too,
// and then yields its wait status), and ends the run. Past a bound the child is killed and
// reaped, and the end names the stream. A caller that stopped waiting abandons the child.
// Otherwise the exit is awaited, unless the loop did.
awaitable<run_end> finish_run(const asio::any_io_executor& ex, child_run& run, awaitable<std::optional<int>> reading,
                              const run_options& options) {
  std::optional<int> status;
  bool abandoned = false;
  try {
    status = co_await std::move(reading);
  } catch (const boost::system::system_error&) {
    abandoned = true;
  } catch (const asio::multiple_exceptions&) {
    // Two members of a `&&` group ended by exceptions: the group reports them together.
    abandoned = true;
  }
  if (run.out_over || run.err_over) {
    co_await end_child(ex, std::move(run.c));
    co_return run_end{{}, run.out_over ? output_stream::out : output_stream::err};
  }
  if (!abandoned && !status) {
    try {
      status = co_await wait_exit(run.pid);
    } catch (const boost::system::system_error&) {
      abandoned = true;
    }
  }
  if (abandoned) abandon_child(ex, std::move(run.c), options.kill_on_abandon);
  co_return run_end{exit_status::from_wait_status(*status), std::nullopt};
}

}  // namespace

awaitable<outcome<ToolOutput>> run_program(std::string program, std::vector<std::string> args, run_options options) {
  auto ex = co_await asio::this_coro::executor;
  auto started = start_run(ex, program, args, options);
  if (!started) co_return started.take_failure();
  child_run& run = **started;

  ToolOutput result;
  auto read_both = [](child_run& r, ToolOutput& into, std::size_t limit) -> awaitable<std::optional<int>> {
    if (r.c->out) {
      co_await (read_all(*r.c->out, into.stdout_bytes, limit, r.out_over) &&
                read_all(*r.c->err, into.stderr_bytes, limit, r.err_over));
    }
    co_return std::nullopt;
  };
  auto ended = co_await finish_run(ex, run, read_both(run, result, options.max_stream_bytes), options);
  if (ended.over_bound) {
    co_return fail(std::string(stream_name(*ended.over_bound)) + " exceeded " +
                   size_text(options.max_stream_bytes));
  }
  result.exit_code = ended.status.exit_code;
  result.signal = ended.status.signal;
  co_return result;
}

awaitable<outcome<run_end>> run_program_lines(std::string program, std::vector<std::string> args,
                                              line_handler on_line, run_options options) {
  auto ex = co_await asio::this_coro::executor;
  options.inherit_stdio = false;
  options.discard_output = false;
  auto started = start_run(ex, program, args, options);
  if (!started) co_return started.take_failure();
  child_run& run = **started;

  auto read_lines_and_exit = [](child_run& r, const line_handler& on_line,
                                std::size_t limit) -> awaitable<std::optional<int>> {
    co_return co_await (read_lines(*r.c->out, output_stream::out, on_line, limit, r.out_over) &&
                        read_lines(*r.c->err, output_stream::err, on_line, limit, r.err_over) && wait_exit(r.pid));
  };
  co_return co_await finish_run(ex, run, read_lines_and_exit(run, on_line, options.max_stream_bytes), options);
}

namespace {

class spawned_program final : public running_program {
 public:
  spawned_program(asio::any_io_executor ex, pid_t pid) : ex_(std::move(ex)), pid_(pid) {}
  ~spawned_program() override {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    auto c = std::make_shared<child>();
    c->pid = pid_;
    spawn(ex_, reap(std::move(c)), "reap child");
  }

  int pid() const override { return pid_; }
  void kill() override {
    if (!status_) ::kill(pid_, SIGKILL);
  }
  awaitable<exit_status> wait() override {
    if (!status_) status_ = exit_status::from_wait_status(co_await wait_exit(pid_));
    co_return *status_;
  }
  std::optional<exit_status> try_wait() override {
    if (status_) return status_;
    // Through the reaper, so that a wait() pending on the same child gets this status too.
    if (auto status = try_reap_child(pid_)) status_ = exit_status::from_wait_status(*status);
    return status_;
  }

 private:
  asio::any_io_executor ex_;
  pid_t pid_;
  std::optional<exit_status> status_;  // set once reaped
};

}  // namespace

awaitable<outcome<std::unique_ptr<running_program>>> start_program(std::string program, std::vector<std::string> args) {
  auto ex = co_await asio::this_coro::executor;
  run_options options;
  options.inherit_stdio = true;
  fd_pair out, err;
  auto pid = spawn_child(program, args, options, out, err);
  if (!pid) co_return pid.take_failure();
  co_return std::unique_ptr<running_program>(std::make_unique<spawned_program>(ex, *pid));
}

awaitable<std::optional<outcome<ToolOutput>>> run_program_for(std::chrono::steady_clock::duration limit,
                                                              std::string program, std::vector<std::string> args,
                                                              run_options options) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (run_program(std::move(program), std::move(args), options) || timer.async_wait(use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

void kill_abandoned_children() { killing_abandoned = true; }

void end_children_with_agent() {
  auto& c = bound_children();
  std::lock_guard lock(c.mutex);
  for (pid_t pid : c.pids) ::kill(pid, SIGTERM);
}

outcome<ToolOutput> run_program_sync(std::string program, std::vector<std::string> args, run_options options) {
  asio::io_context ctx;
  std::optional<outcome<ToolOutput>> result;
  asio::co_spawn(ctx, run_program(std::move(program), std::move(args), options),
                 [&](std::exception_ptr e, outcome<ToolOutput> r) {
                   if (e) std::rethrow_exception(e);
                   result.emplace(std::move(r));
                 });
  ctx.run();
  return std::move(*result);
}

}  // namespace zavrik_agent::core
