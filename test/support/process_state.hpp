#pragma once
// What Linux's /proc says of a process, for tests that check a child was reaped or gone.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace zavrik_agent::test_support {

// The whole of /proc/<pid>/<name> ("stat", "cmdline"), or none when the process has gone, before
// the open or during the read. Read with read(2): a process that exits mid-read makes the read
// fail with ESRCH, which an ifstream turns into an exception rather than an end of file.
inline std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

// The process state letter from /proc ('Z' for a zombie), or none when no such process exists.
inline std::optional<char> process_state(pid_t pid) {
  const auto stat = read_proc_file(pid, "stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything, ')' included: the state follows the last.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

}  // namespace zavrik_agent::test_support
