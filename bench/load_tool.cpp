// The native stand-in for the device tools in the load test: installed under each tool's name,
// it plays ZAVRIK_LOAD_PHONES paired phones with developer mode on and the companion app
// installed, and answers at once, so that twenty dashboards listing fifty phones every 5 s cost
// the machine little beside the agent.
//
// - `idevice_id -l` lists the phones whose character in ZAVRIK_LOAD_LISTED_FILE is '1' (one
//   character per phone, read afresh on each call), so the load test can make phones come and go
//   between listings. Without the file every phone is listed. Every other tool answers for every
//   phone, listed or not, as a phone just unplugged may still answer a call already under way.
// - `iproxy LOCAL 7654 --udid U` listens on 127.0.0.1:LOCAL and is the companion app itself: it
//   answers "run_test", "apply_wifi" and "wifi_status_query" lines until it is killed.
// - `idevicedevmodectl -u U enable` never ends (a phone waiting for its passcode), so each one the
//   agent leaves running is seen among its children.
// - `ios tunnel start` runs until the agent ends it or goes away; `ios launch` succeeds.
//
// Every call appends its command line to ZAVRIK_LOAD_LOG (when set) as one line, the words
// separated by tabs, so the load test can count the listings of the watchers still running.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "phone_text.hpp"
#include "standin_common.hpp"

namespace {

using namespace bench::standin;

// Which phones `idevice_id -l` lists: '1' at a phone's index lists it. The file is replaced whole
// by the load test, so a call reads an old or a new listing, never half of one.
std::string listed_mask(int phones) {
  const char* path = std::getenv("ZAVRIK_LOAD_LISTED_FILE");
  if (!path || !*path) return std::string(static_cast<std::size_t>(phones), '1');
  std::string mask;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mask;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) mask.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return mask;
}

int ios(const std::vector<std::string_view>& a) {
  write_all(2, go_ios_warn);
  if (a.size() == 4 && a[0] == "launch") return 0;
  if (auto code = ios_common(a)) return *code;
  return ios_unknown();
}

// The text of "key":"value" in one JSON line, or nothing; enough for the agent's own messages.
std::string json_text(std::string_view line, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":\"";
  std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  std::size_t end = line.find('"', at);
  return end == std::string_view::npos ? std::string() : std::string(line.substr(at, end - at));
}

// The companion app's reply to one line of the agent.
std::string companion_reply(std::string_view line) {
  std::string type = json_text(line, "type");
  if (type == "run_test") {
    std::string code = json_text(line, "test_code");
    return R"({"type":"test_progress","test_code":")" + code + R"(","progress":0.5})" "\n"
           R"({"type":"test_result","test_code":")" + code +
           R"(","status":"pass","raw":{"source":"load"}})" "\n";
  }
  if (type == "apply_wifi") return R"({"type":"wifi_apply_result","status":"applied"})" "\n";
  if (type == "wifi_status_query") return R"({"type":"wifi_status","raw":{"connected":"true"}})" "\n";
  return {};
}

// iproxy LOCAL DEVICE_PORT --udid U: serves the companion app on 127.0.0.1:LOCAL until killed.
int iproxy(const std::vector<std::string_view>& a) {
  int port = 0;
  if (a.empty() || std::from_chars(a[0].data(), a[0].data() + a[0].size(), port).ec != std::errc() || port <= 0 ||
      port > 65535) {
    write_all(2, "usage: iproxy LOCAL_PORT DEVICE_PORT [--udid UDID]\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    write_all(2, "Error: could not bind to port " + std::to_string(port) + ": " + std::strerror(errno) + "\n");
    return 1;
  }
  struct connection {
    int fd;
    std::string pending;
  };
  std::vector<connection> conns;
  constexpr std::size_t max_line = 64 * 1024;  // the agent's lines are short; a longer one ends the connection
  while (true) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, {}});
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      connection& c = conns[i - 1];
      char buf[4096];
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      bool done = n <= 0;
      if (!done) c.pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while (!done && (nl = c.pending.find('\n')) != std::string::npos) {
        write_all(c.fd, companion_reply(std::string_view(c.pending).substr(0, nl)));
        c.pending.erase(0, nl + 1);
      }
      if (done || c.pending.size() > max_line) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const connection& c) { return c.fd < 0; });
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> words = call_words(argc, argv);
  std::string_view tool = words[0];
  std::vector<std::string_view> a(words.begin() + 1, words.end());
  const char* env = std::getenv("ZAVRIK_LOAD_PHONES");
  int phones = env ? std::atoi(env) : 1;
  // Read before the call is logged: once the load test sees this line, it may change the file
  // without changing this call's answer.
  std::string mask = tool == "idevice_id" ? listed_mask(phones) : std::string();
  log_call("ZAVRIK_LOAD_LOG", words);

  if (tool == "idevice_id") {
    if (a.size() != 1 || a[0] != "-l") return unknown();
    std::string out;
    for (int i = 0; i < phones && i < static_cast<int>(mask.size()); ++i) {
      if (mask[static_cast<std::size_t>(i)] == '1') out += bench::phone_udid(i) + "\n";
    }
    write_all(1, out);
    return 0;
  }
  if (tool == "ideviceinfo") return ideviceinfo(a, phones);
  if (tool == "ios") return ios(a);
  if (tool == "iproxy") return iproxy(a);
  if (tool == "ideviceinstaller") {
    if (a.size() == 1 && a[0] == "--version") {
      write_all(1, "ideviceinstaller 1.1.1\n");
      return 0;
    }
    if (a.size() >= 3 && a[2] == "list") {
      write_all(1, "CFBundleIdentifier, CFBundleVersion, CFBundleDisplayName\n"
                   "it.kelvoru.zavrik, \"1.0\", \"Zavrik\"\n");
      return 0;
    }
    return unknown();
  }
  if (tool == "idevicedevmodectl") {
    if (a.size() == 3 && a[2] == "enable") hang();
    return 0;
  }
  if (tool == "idevicediagnostics") {
    write_all(1, "ERROR: Unable to retrieve IORegistry from device.\n");
    return 1;
  }
  return unknown();
}
