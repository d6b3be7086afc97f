#pragma once
// Console logging with per-target filtering.
//
// Every module logs through the logger named after its target, the LOG_TARGET constant of the
// module's log_target.hpp, e.g.
//   core::logger(syscfg::LOG_TARGET).debug("Pairing record letto da: {}", path);
// Targets are filtered by directives of SPDLOG_LEVEL ("target=level" or a bare level),
// matched by target prefix, the longest match winning; "zavrik_agent=debug" is always added.

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrik_agent::core {

// The logger of one target. Safe to call from any thread, before or after `init_logging`.
spdlog::logger& logger(std::string_view target);

namespace logging {

struct directive {
  std::string target;  // empty for a bare level
  spdlog::level::level_enum level;
};

// The effective filter: the parsed directives plus the agent's own one on top.
class filter {
 public:
  // Parses a comma-separated directive list. Invalid items are reported through `invalid`.
  static filter parse(std::optional<std::string_view> spec, std::vector<std::string>* invalid = nullptr);
  spdlog::level::level_enum level_for(std::string_view target) const;
  const std::vector<directive>& directives() const { return directives_; }

 private:
  std::vector<directive> directives_;
};

// Installs the stdout sink; `color` turns ANSI colours on. Applies `f` to every logger.
void init(const filter& f, bool color);

// Reads SPDLOG_LEVEL and NO_COLOR and calls `init`. Invalid directives go to stderr.
void init_from_env();

// Adds or removes an extra sink (tests capture log lines this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace logging
}  // namespace zavrik_agent::core
