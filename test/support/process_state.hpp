#pragma once
// What Linux's /proc says of a process, for tests that check a child was reaped.

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace zavrik_agent::test_support {

// The process state letter from /proc ('Z' for a zombie), or none when no such process exists.
inline std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

}  // namespace zavrik_agent::test_support
