#include "core/runtime.hpp"

namespace zavrik_agent::core {

runtime::runtime(unsigned threads) : work_(ctx_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { ctx_.run(); });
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

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace zavrik_agent::core
