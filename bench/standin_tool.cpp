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
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone_text.hpp"
#include "standin_common.hpp"

namespace {

using namespace bench::standin;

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

int ios(const std::vector<std::string_view>& a) {
  write_all(2, go_ios_warn);
  if (auto code = ios_common(a)) return *code;
  return ios_unknown();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> words = call_words(argc, argv);
  std::string_view tool = words[0];
  std::vector<std::string_view> a(words.begin() + 1, words.end());
  const char* env = std::getenv("ZAVRIK_BENCH_PHONES");
  int phones = env ? std::atoi(env) : 1;
  // Read before the call is logged: once the benchmark sees this line, it may change the file
  // without changing this call's answer.
  std::optional<int> listed = tool == "idevice_id" ? listed_phones(phones) : phones;
  log_call("ZAVRIK_BENCH_LOG", words);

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
