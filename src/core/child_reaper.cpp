#include "core/child_reaper.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace zavrik_agent::core {
namespace {

// One awaiting task. The reaper stores the status, then wakes the task through its own
// socket pair (as run_blocking does), so it never touches the task's executor.
struct waiter {
  int status = 0;
  std::atomic<bool> done{false};
  int wake_fd = -1;  // the write end; -1 once signalled or given up
};

// Registered pids and their waiters. Every waitpid on a registered pid happens under the
// mutex, so a status is never taken by one caller while another still waits for it.
struct registry {
  std::mutex mutex;
  std::map<pid_t, std::vector<std::shared_ptr<waiter>>> waiting;
};

registry& children() {
  // Never destroyed: the reaper thread may still use it while statics are torn down.
  static registry* r = new registry;
  return *r;
}

// waitpid(pid, WNOHANG): the pid when it was reaped (status set), 0 while it runs, -1 when it
// is no child of ours (any more).
pid_t poll_child(pid_t pid, int& status) {
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r;
}

// Hands `status` to every waiter of an ended child. Called under the registry's mutex.
void complete(std::vector<std::shared_ptr<waiter>>& waiters, int status) {
  for (auto& w : waiters) {
    w->status = status;
    w->done.store(true, std::memory_order_release);
    detail::signal_wake_pipe(std::exchange(w->wake_fd, -1));
  }
}

// Re-checks every registered pid: one SIGCHLD may stand for several exits.
void reap_ended() {
  auto& reg = children();
  std::lock_guard lock(reg.mutex);
  for (auto it = reg.waiting.begin(); it != reg.waiting.end();) {
    int status = 0;
    pid_t r = poll_child(it->first, status);
    if (r == 0) {
      ++it;
      continue;
    }
    // Reaped by someone else: its status is lost.
    if (r < 0) status = 0;
    complete(it->second, status);
    it = reg.waiting.erase(it);
  }
}

int sigchld_pipe_write = -1;
struct sigaction previous_sigchld;

extern "C" void on_sigchld(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  char byte = 0;
  // Non-blocking: a full pipe already holds a wake-up.
  [[maybe_unused]] auto n = ::write(sigchld_pipe_write, &byte, 1);
  errno = saved;
  // A handler installed before ours keeps getting the signal.
  if (previous_sigchld.sa_flags & SA_SIGINFO) {
    if (previous_sigchld.sa_sigaction) previous_sigchld.sa_sigaction(sig, info, context);
  } else if (previous_sigchld.sa_handler != SIG_DFL && previous_sigchld.sa_handler != SIG_IGN) {
    previous_sigchld.sa_handler(sig);
  }
}

void reaper_loop(int pipe_read) {
  // Only SIGCHLD reaches this thread, and always can: so a wake-up is never lost to threads
  // that all block it, and the signals the shell's loop takes never end up here.
  sigset_t only_chld;
  sigemptyset(&only_chld);
  sigaddset(&only_chld, SIGCHLD);
  ::pthread_sigmask(SIG_UNBLOCK, &only_chld, nullptr);
  char buf[256];
  while (true) {
    // The bytes are taken before the scan, so an exit during the scan wakes the next one.
    if (::read(pipe_read, buf, sizeof buf) < 0 && errno != EINTR) return;
    reap_ended();
  }
}

// Installs the SIGCHLD handler and starts the reaper thread, once. Throws when either fails
// (no descriptor or thread to spare), which the caller's task reports.
void start_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe(fds) != 0) throw boost::system::system_error(errno, boost::system::system_category(), "reaper pipe");
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    sigchld_pipe_write = fds[1];

    // The thread starts with every signal blocked and opens only SIGCHLD itself.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread(reaper_loop, fds[0]).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // The handler in place is read first: the new one may run the moment it is installed.
    ::sigaction(SIGCHLD, nullptr, &previous_sigchld);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigchld;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGCHLD, &sa, nullptr) != 0) {
      throw boost::system::system_error(errno, boost::system::system_category(), "SIGCHLD handler");
    }
  });
}

// Registers `w` for `pid`, or returns the status at once when the child has ended already
// (it may have, before any handler saw its SIGCHLD).
std::optional<int> add_waiter(pid_t pid, const std::shared_ptr<waiter>& w) {
  auto& reg = children();
  std::lock_guard lock(reg.mutex);
  int status = 0;
  pid_t r = poll_child(pid, status);
  if (r != 0) {
    auto it = reg.waiting.find(pid);
    if (it != reg.waiting.end()) {
      complete(it->second, r < 0 ? 0 : status);
      reg.waiting.erase(it);
    }
    return r < 0 ? 0 : status;
  }
  reg.waiting[pid].push_back(w);
  return std::nullopt;
}

// Takes back a waiter that stopped waiting (its task was cancelled).
void remove_waiter(pid_t pid, const std::shared_ptr<waiter>& w) {
  auto& reg = children();
  std::lock_guard lock(reg.mutex);
  auto it = reg.waiting.find(pid);
  if (it == reg.waiting.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), w);
  if (pos == list.end()) return;
  if (w->wake_fd >= 0) ::close(std::exchange(w->wake_fd, -1));
  list.erase(pos);
  if (list.empty()) reg.waiting.erase(it);
}

}  // namespace

awaitable<int> await_child_exit(pid_t pid) {
  start_reaper();
  auto pipe = detail::make_wake_pipe();
  if (!pipe) throw boost::system::system_error(pipe.error_code, "await_child_exit");
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, pipe.read_fd);
  auto w = std::make_shared<waiter>();
  w->wake_fd = pipe.write_fd;
  if (auto status = add_waiter(pid, w)) {
    ::close(std::exchange(w->wake_fd, -1));
    co_return *status;
  }
  struct deregister {
    pid_t pid;
    std::shared_ptr<waiter> w;
    ~deregister() { remove_waiter(pid, w); }
  } guard{pid, w};
  // Once written, the byte stays unread, so a wake that finds `done` unset simply waits again.
  do {
    co_await wake.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
  } while (!w->done.load(std::memory_order_acquire));
  co_return w->status;
}

std::optional<int> try_reap_child(pid_t pid) {
  auto& reg = children();
  std::lock_guard lock(reg.mutex);
  int status = 0;
  if (poll_child(pid, status) != pid) return std::nullopt;
  auto it = reg.waiting.find(pid);
  if (it != reg.waiting.end()) {
    complete(it->second, status);
    reg.waiting.erase(it);
  }
  return status;
}

}  // namespace zavrik_agent::core
