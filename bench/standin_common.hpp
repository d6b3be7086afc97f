#pragma once
// What the native stand-in tools of the benchmark and of the load test answer alike: the output
// helpers, the call log, ideviceinfo for the played phones and go-ios's shared replies. Each tool
// keeps its own main, its own environment variables and the tools only it plays.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone_text.hpp"

namespace bench::standin {

inline void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends the call's words, separated by tabs, as one line to the file the variable names (when
// set).
inline void log_call(const char* log_variable, const std::vector<std::string_view>& words) {
  const char* path = std::getenv(log_variable);
  if (!path || !*path) return;
  std::string line;
  for (auto w : words) {
    if (!line.empty()) line += '\t';
    line += w;
  }
  line += '\n';
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line);  // one write with O_APPEND: concurrent calls never interleave
  ::close(fd);
}

inline int phone_index(std::string_view udid, int phones) {
  for (int i = 0; i < phones; ++i) {
    if (phone_udid(i) == udid) return i;
  }
  return -1;
}

// The value of one key of the dump, or nothing (what ideviceinfo prints for a missing key).
inline std::string value_of(const std::string& dump, std::string_view key) {
  std::string needle = std::string(key) + ": ";
  std::size_t at = dump.rfind("\n" + needle);
  std::size_t start = at == std::string::npos ? (dump.starts_with(needle) ? needle.size() : std::string::npos)
                                              : at + 1 + needle.size();
  if (start == std::string::npos) return {};
  return dump.substr(start, dump.find('\n', start) - start) + "\n";
}

inline constexpr std::string_view go_ios_warn =
    R"({"level":"warning","msg":"go-ios agent is not running. You might need to start it with 'ios start' for ios17+.","time":"2024-06-10T09:15:02+02:00"})"
    "\n";

inline int unknown() {
  write_all(2, "standin: no answer for this command\n");
  return 1;
}

[[noreturn]] inline void hang() {
  while (true) ::pause();
}

// The go-ios tunnel runs until it is ended; here until the agent ends it or goes away.
[[noreturn]] inline void tunnel() {
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  hang();
}

inline int ideviceinfo(const std::vector<std::string_view>& a, int phones) {
  if (a.size() == 1 && a[0] == "--version") {
    write_all(1, "ideviceinfo 1.3.0\n");
    return 0;
  }
  if (a.size() < 2 || a[0] != "-u") return unknown();
  int index = phone_index(a[1], phones);
  if (index < 0) {
    write_all(2, "ERROR: Device " + std::string(a[1]) + " not found!\n");
    return 255;
  }
  std::string dump = ideviceinfo_dump(std::string(a[1]), index);
  if (a.size() == 2) {
    write_all(1, dump);
  } else if (a.size() == 4 && a[2] == "-k") {
    write_all(1, value_of(dump, a[3]));
  } else if (a.size() == 4 && a[2] == "-q") {
    if (a[3] == "com.apple.mobile.battery") write_all(1, battery_domain());
  } else {
    return unknown();
  }
  return 0;
}

// go-ios's answers for a paired phone with developer mode on, or none for a command line these
// do not cover (the caller answers it, or fails it with ios_unknown).
inline std::optional<int> ios_common(const std::vector<std::string_view>& a) {
  if (a.size() == 3 && a[0] == "tunnel" && a[1] == "start") tunnel();
  if (a.size() == 4 && a[0] == "devmode" && a[1] == "get") {
    write_all(1, R"({"DeveloperModeEnabled":true})" "\n");
  } else if (a.size() == 4 && a[0] == "lockdown" && a[1] == "get") {
    write_all(1, R"({"ActivationState":"Activated","ActivationStateAcknowledged":true,"DeviceName":"iPhone"})" "\n");
  } else if (a.size() == 4 && a[0] == "prepare" && a[1] == "cloudconfig") {
    write_all(1, R"({"CloudConfiguration":{"ConfigurationWasApplied":false},"Status":"Acknowledged"})" "\n");
  } else if (a.size() == 2 && a[0] == "batteryregistry") {
    write_all(1, R"({"CycleCount":312,"DesignCapacity":3227,"NominalChargeCapacity":2904,"Serial":"F8Y2143A1BJQ1FPAE"})" "\n");
  } else {
    return std::nullopt;
  }
  return 0;
}

inline int ios_unknown() {
  write_all(2, R"({"level":"error","msg":"unknown command"})" "\n");
  return 1;
}

// The tool's name (argv[0] without its folder) and then its arguments.
inline std::vector<std::string_view> call_words(int argc, char** argv) {
  std::vector<std::string_view> words(argv, argv + argc);
  if (auto slash = words[0].rfind('/'); slash != std::string_view::npos) words[0].remove_prefix(slash + 1);
  return words;
}

}  // namespace bench::standin
