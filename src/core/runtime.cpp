#include "core/runtime.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "core/log_target.hpp"
#include "core/logging.hpp"
#include "core/task.hpp"

namespace zavrik_agent::core {
namespace {

constexpr unsigned BLOCKING_THREADS = 4;

}  // namespace

// A context run by one thread is told so: Asio then skips waking other threads for its work.
runtime::runtime(unsigned threads)
    : ctx_(std::make_unique<asio::io_context>(threads <= 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)),
      work_(ctx_->get_executor()) {
  threads = std::max(1u, threads);
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([ctx = ctx_.get(), alone = threads == 1] {
        detail::this_thread_loop = {ctx, alone};
        ctx->run();
      });
    }
  } catch (...) {
    // Joinable threads must not be destroyed: stop the ones that started, then report.
    stop();
    throw;
  }
}

runtime::~runtime() {
  if (shutdown()) return;
  // Destroyed now, the loop would unwind the tasks that are still suspended inside its own
  // shutdown, which Asio does not order safely; the process keeps it instead.
  logger(core::LOG_TARGET).error("runtime: task ancora attivi dopo l'arresto; il loop non viene distrutto");
  (void)ctx_.release();
}

bool runtime::shutdown(std::chrono::steady_clock::duration limit) {
  // Tasks end only while some thread runs the loop: once stopped, the first answer stands.
  if (!workers_.empty()) {
    tasks_ended_ = end_tasks(*ctx_, limit);
    stop();
  }
  return tasks_ended_;
}

void runtime::stop() {
  work_.reset();
  ctx_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

namespace detail {

thread_local loop_thread this_thread_loop;

// A socket pair rather than a pipe: the caller may be gone (aborted) when the pool thread
// writes, and a write to a pipe nobody reads raises SIGPIPE, which ends any process that does
// not ignore it. A socket can refuse that signal per call (or per socket on macOS).
wake_pipe make_wake_pipe() {
  int fds[2];
  wake_pipe p;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    p.error_code = boost::system::error_code(errno, boost::system::system_category());
    return p;
  }
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  }
  p.read_fd = fds[0];
  p.write_fd = fds[1];
  return p;
}

void signal_wake_pipe(int write_fd) {
#if defined(MSG_NOSIGNAL)
  constexpr int flags = MSG_NOSIGNAL;
#else
  constexpr int flags = 0;
#endif
  char byte = 1;
  while (::send(write_fd, &byte, 1, flags) < 0 && errno == EINTR) {
  }
  ::close(write_fd);
}

}  // namespace detail

asio::thread_pool& blocking_pool() {
  // OpenSSL is set up first so that its exit clean-up, registered now, runs after the pool's
  // destructor has joined the threads: each thread then frees its OpenSSL state (error queue,
  // random generators) as it ends. Set up later, OpenSSL cleans up first and that state of
  // every pool thread that did TLS work stays allocated.
  static const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)openssl_ready;
  static asio::thread_pool pool(BLOCKING_THREADS);
  return pool;
}

bool drain_blocking_pool(std::chrono::steady_clock::duration limit) {
  // One marker per pool thread, each holding its thread until all have arrived: the pool takes
  // jobs in order, so by then every earlier job has been taken and finished.
  struct markers {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned arrived = 0;
    bool released = false;
  };
  auto m = std::make_shared<markers>();
  auto& pool = blocking_pool();
  for (unsigned i = 0; i < BLOCKING_THREADS; ++i) {
    asio::post(pool, [m] {
      std::unique_lock lock(m->mutex);
      ++m->arrived;
      m->changed.notify_all();
      m->changed.wait(lock, [&] { return m->released; });
    });
  }
  std::unique_lock lock(m->mutex);
  const bool drained = m->changed.wait_for(lock, limit, [&] { return m->arrived == BLOCKING_THREADS; });
  m->released = true;
  m->changed.notify_all();
  return drained;
}

}  // namespace zavrik_agent::core
