#include "core/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zavrik_agent::core {

runtime::runtime(unsigned threads) : work_(ctx_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { ctx_.run(); });
  } catch (...) {
    // Joinable threads must not be destroyed: stop the ones that started, then report.
    stop();
    throw;
  }
}

runtime::~runtime() { stop(); }

void runtime::stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

namespace detail {

wake_pipe make_wake_pipe() {
  int fds[2];
  wake_pipe p;
  if (::pipe(fds) != 0) {
    p.error_code = boost::system::error_code(errno, boost::system::system_category());
    return p;
  }
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  p.read_fd = fds[0];
  p.write_fd = fds[1];
  return p;
}

void signal_wake_pipe(int write_fd) {
  char byte = 1;
  while (::write(write_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(write_fd);
}

}  // namespace detail

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace zavrik_agent::core
