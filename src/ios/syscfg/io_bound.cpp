#include "ios/syscfg/io_bound.hpp"

#include <fmt/format.h>

namespace zavrik_agent::ios::syscfg {

std::string bound_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string io_error_text(const boost::system::error_code& ec, std::chrono::milliseconds limit) {
  if (ec == asio::error::timed_out) return "timed out after " + bound_text(limit);
  return ec.message();
}

}  // namespace zavrik_agent::ios::syscfg
