#pragma once
// Captures the agent's log lines while in scope, for assertions on what an operator sees.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.hpp"

namespace zavrik_agent::test_support {

struct captured_line {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

class log_capture {
 public:
  log_capture();
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<captured_line> lines() const;
  // Messages at `level`, optionally only of one target.
  std::vector<std::string> messages(spdlog::level::level_enum level, std::string_view target = {}) const;
  bool contains(spdlog::level::level_enum level, std::string_view message) const;

 private:
  class sink;
  std::shared_ptr<sink> sink_;
};

}  // namespace zavrik_agent::test_support
