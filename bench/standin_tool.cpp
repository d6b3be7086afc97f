// A native stand-in for the device tools in the listing benchmark: installed under each tool's
// name, it plays ZAVRIK_BENCH_PHONES paired phones and answers at once, so that what the
// benchmark measures is the agent's own cost per tool process, not the stand-in's.
//
// Every call appends its command line to ZAVRIK_BENCH_LOG (when set) as one line, the words
// separated by tabs, so that the benchmark can replay exactly the listing's command lines.
//
// When ZAVRIK_BENCH_LISTED_FILE is set, `idevice_id -l` lists only as many of the phones as
// that file says (a decimal number), read afresh on each call; every other tool still answers
// for all of them. The benchmark keeps it at 0 while only the agent's device watcher lists, so
// that the watcher sees no phone, sets none up, and leaves the measured listing's commands alone.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone_text.hpp"

namespace {

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_call(const std::vector<std::string_view>& words) {
  const char* path = std::getenv("ZAVRIK_BENCH_LOG");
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

// How many phones `idevice_id -l` lists: all, or what the listed file says (at most all). A file
// that cannot be read or holds no number is an error of the benchmark, reported as such.
std::optional<int> listed_phones(int phones) {
  const char* path = std::getenv("ZAVRIK_BENCH_LISTED_FILE");
  if (!path || !*path) return phones;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int listed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), listed);
  if (ec != std::errc() || end != text.data() + text.size() || listed < 0) return std::nullopt;
  return std::min(listed, phones);
}

int phone_index(std::string_view udid, int phones) {
  for (int i = 0; i < phones; ++i) {
    if (bench::phone_udid(i) == udid) return i;
  }
  return -1;
}

// The value of one key of the dump, or nothing (what ideviceinfo prints for a missing key).
std::string value_of(const std::string& dump, std::string_view key) {
  std::string needle = std::string(key) + ": ";
  std::size_t at = dump.rfind("\n" + needle);
  std::size_t start = at == std::string::npos ? (dump.starts_with(needle) ? needle.size() : std::string::npos)
                                              : at + 1 + needle.size();
  if (start == std::string::npos) return {};
  return dump.substr(start, dump.find('\n', start) - start) + "\n";
}

constexpr std::string_view go_ios_warn =
    R"({"level":"warning","msg":"go-ios agent is not running. You might need to start it with 'ios start' for ios17+.","time":"2024-06-10T09:15:02+02:00"})"
    "\n";

int unknown() {
  write_all(2, "standin: no answer for this command\n");
  return 1;
}

int ideviceinfo(const std::vector<std::string_view>& a, int phones) {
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
  std::string dump = bench::ideviceinfo_dump(std::string(a[1]), index);
  if (a.size() == 2) {
    write_all(1, dump);
  } else if (a.size() == 4 && a[2] == "-k") {
    write_all(1, value_of(dump, a[3]));
  } else if (a.size() == 4 && a[2] == "-q") {
    if (a[3] == "com.apple.mobile.battery") write_all(1, bench::battery_domain());
  } else {
    return unknown();
  }
  return 0;
}

// The go-ios tunnel runs until it is ended; here until the agent ends it or goes away.
int tunnel() {
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  while (true) ::pause();
}

int ios(const std::vector<std::string_view>& a) {
  write_all(2, go_ios_warn);
  if (a.size() == 3 && a[0] == "tunnel" && a[1] == "start") return tunnel();
  if (a.size() == 4 && a[0] == "devmode" && a[1] == "get") {
    write_all(1, R"({"DeveloperModeEnabled":true})" "\n");
  } else if (a.size() == 4 && a[0] == "lockdown" && a[1] == "get") {
    write_all(1, R"({"ActivationState":"Activated","ActivationStateAcknowledged":true,"DeviceName":"iPhone"})" "\n");
  } else if (a.size() == 4 && a[0] == "prepare" && a[1] == "cloudconfig") {
    write_all(1, R"({"CloudConfiguration":{"ConfigurationWasApplied":false},"Status":"Acknowledged"})" "\n");
  } else if (a.size() == 2 && a[0] == "batteryregistry") {
    write_all(1, R"({"CycleCount":312,"DesignCapacity":3227,"NominalChargeCapacity":2904,"Serial":"F8Y2143A1BJQ1FPAE"})" "\n");
  } else {
    write_all(2, R"({"level":"error","msg":"unknown command"})" "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view tool = argv[0];
  if (auto slash = tool.rfind('/'); slash != std::string_view::npos) tool.remove_prefix(slash + 1);
  std::vector<std::string_view> words(argv, argv + argc);
  words[0] = tool;
  std::vector<std::string_view> a(words.begin() + 1, words.end());
  const char* env = std::getenv("ZAVRIK_BENCH_PHONES");
  int phones = env ? std::atoi(env) : 1;
  // Read before the call is logged: once the benchmark sees this line, it may change the file
  // without changing this call's answer.
  std::optional<int> listed = tool == "idevice_id" ? listed_phones(phones) : phones;
  log_call(words);

  if (tool == "idevice_id") {
    if (a.size() != 1 || a[0] != "-l") return unknown();
    if (!listed) {
      write_all(2, "standin: ZAVRIK_BENCH_LISTED_FILE holds no number of phones\n");
      return 1;
    }
    std::string out;
    for (int i = 0; i < *listed; ++i) out += bench::phone_udid(i) + "\n";
    write_all(1, out);
    return 0;
  }
  if (tool == "ideviceinfo") return ideviceinfo(a, phones);
  if (tool == "ios") return ios(a);
  if (tool == "ideviceinstaller" && a.size() >= 3 && a[2] == "list") {
    write_all(1, "CFBundleIdentifier, CFBundleVersion, CFBundleDisplayName\n");
    return 0;
  }
  if (tool == "idevicediagnostics") {
    write_all(1, "ERROR: Unable to retrieve IORegistry from device.\n");
    return 1;
  }
  return unknown();
}
