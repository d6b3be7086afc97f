// The benchmarks' measuring side: a WebSocket client, a raw TCP ping-pong, a replay of
// recorded command lines, and a start-up timer. Each subcommand prints one JSON line.
//
//   ws_bench rtt PORT COUNT [TOKEN]             ping->pong round trips: p50_us, p99_us
//   ws_bench pipeline PORT DEPTH BATCHES PID [TOKEN]
//                                               send DEPTH pings, read DEPTH replies, BATCHES
//                                               times: replies_per_s, cpu_us_per_reply (PID's)
//   ws_bench tcp COUNT                          raw loopback TCP ping-pong: p50_us, p99_us
//   ws_bench list PORT TOKEN                    authenticates and prints {"ready": true}, then
//                                               sends one list_devices per line read on stdin,
//                                               printing each one's ms and items, until stdin ends
//   ws_bench hold PORT COUNT [TOKEN]            COUNT dashboards connected until stdin ends
//   ws_bench connect PORT COUNT TOKEN LOG       COUNT connected dashboards authenticate at once,
//                                               each sending list_devices on its auth_ok: the
//                                               lines LOG gained from the first auth to the last
//                                               first devices frame (runs), ms, and the fewest
//                                               phones a devices frame listed (items)
//   ws_bench replay FILE                        run FILE's command lines one after another: ms
//   ws_bench listening PORT PROGRAM [ARGS...]   exec to accepting on PORT: ms
//
// With a TOKEN the client authenticates first, as a dashboard does; without one it talks to
// the bare echo server, which answers every message with itself.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view ping_frame = R"({"type":"ping"})";

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void die(const std::string& text) {
  std::cerr << "ws_bench: " << text << '\n';
  std::exit(2);
}

struct client {
  asio::io_context ctx;
  websocket::stream<tcp::socket> ws{ctx};
  beast::flat_buffer buffer;

  explicit client(int port) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    ws.next_layer().connect(ep);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws.text(true);
  }
  void send(std::string_view text) { ws.write(asio::buffer(text.data(), text.size())); }
  std::string receive() {
    buffer.clear();
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // The agent answers "auth" with auth_ok; anything else means the token was refused.
  void authenticate(const std::string& token) {
    send(R"({"type":"auth","token":")" + token + R"("})");
    auto reply = receive();
    if (reply.find("auth_ok") == std::string::npos) die("authentication refused: " + reply);
  }
};

// utime + stime of a process, in microseconds.
double process_cpu_us(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the command: state is the 3rd of the line; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int rtt(int port, int count, const std::string& token) {
  client c(port);
  if (!token.empty()) c.authenticate(token);
  for (int i = 0; i < 500; ++i) {  // warm-up
    c.send(ping_frame);
    c.receive();
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto t0 = clock_type::now();
    c.send(ping_frame);
    c.receive();
    samples.push_back(micros(clock_type::now() - t0));
  }
  std::printf("{\"p50_us\": %.2f, \"p99_us\": %.2f}\n", percentile(samples, 0.5), percentile(samples, 0.99));
  return 0;
}

int pipeline(int port, int depth, int batches, int pid, const std::string& token) {
  client c(port);
  if (!token.empty()) c.authenticate(token);
  auto batch = [&] {
    for (int i = 0; i < depth; ++i) c.send(ping_frame);
    for (int i = 0; i < depth; ++i) c.receive();
  };
  for (int i = 0; i < 20; ++i) batch();  // warm-up
  double cpu0 = process_cpu_us(pid);
  auto t0 = clock_type::now();
  for (int i = 0; i < batches; ++i) batch();
  double seconds = micros(clock_type::now() - t0) / 1e6;
  double cpu = process_cpu_us(pid) - cpu0;
  double replies = static_cast<double>(depth) * batches;
  std::printf("{\"replies_per_s\": %.0f, \"cpu_us_per_reply\": %.2f}\n", replies / seconds, cpu / replies);
  return 0;
}

int tcp_pingpong(int count) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("tcp: cannot listen");
  }
  constexpr std::size_t size = 21;  // a masked ping frame's size on the wire
  pid_t server = ::fork();
  if (server == 0) {
    int s = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[size];
    while (::recv(s, buf, size, MSG_WAITALL) == static_cast<ssize_t>(size)) {
      if (::send(s, buf, size, 0) != static_cast<ssize_t>(size)) break;
    }
    ::_exit(0);
  }
  ::close(listener);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("tcp: cannot connect");
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[size] = {};
  std::vector<double> samples;
  for (int i = 0; i < count + 500; ++i) {
    auto t0 = clock_type::now();
    if (::send(s, buf, size, 0) != static_cast<ssize_t>(size) ||
        ::recv(s, buf, size, MSG_WAITALL) != static_cast<ssize_t>(size)) {
      die("tcp: the echo broke off");
    }
    if (i >= 500) samples.push_back(micros(clock_type::now() - t0));
  }
  ::close(s);
  ::waitpid(server, nullptr, 0);
  std::printf("{\"p50_us\": %.2f, \"p99_us\": %.2f}\n", percentile(samples, 0.5), percentile(samples, 0.99));
  return 0;
}

// The caller cues each listing, so that it can first let the connection's device watcher run
// its own listing and then tell the measured listing's tool calls from the watcher's.
int list(int port, const std::string& token) {
  client c(port);
  c.authenticate(token);
  std::printf("{\"ready\": true}\n");
  std::fflush(stdout);
  for (std::string cue; std::getline(std::cin, cue);) {
    auto t0 = clock_type::now();
    c.send(R"({"type":"list_devices"})");
    std::string reply;
    do {
      reply = c.receive();
    } while (reply.find("\"type\":\"devices\"") == std::string::npos);
    double ms = micros(clock_type::now() - t0) / 1e3;
    std::size_t items = 0;
    for (std::size_t at = 0; (at = reply.find("\"udid\":", at)) != std::string::npos; ++at) ++items;
    std::printf("{\"ms\": %.3f, \"items\": %zu}\n", ms, items);
    std::fflush(stdout);
  }
  return 0;
}

int hold(int port, int count, const std::string& token) {
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<client>(port));
    if (!token.empty()) clients.back()->authenticate(token);
  }
  std::printf("{\"held\": %d}\n", count);
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

std::size_t lines_in(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What a dashboard does when it connects: "auth", then on "auth_ok" "list_devices". The
// connections are open first, so that the window holds only what "auth" sets going.
int connect_at_once(int port, int count, const std::string& token, const std::string& log) {
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<client>(port));
  const std::size_t before = lines_in(log);
  auto t0 = clock_type::now();
  for (auto& c : clients) c->send(R"({"type":"auth","token":")" + token + R"("})");
  for (auto& c : clients) {
    auto reply = c->receive();
    if (reply.find("auth_ok") == std::string::npos) die("authentication refused: " + reply);
    c->send(R"({"type":"list_devices"})");
  }
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (auto& c : clients) {
    std::string reply;
    do {
      reply = c->receive();
    } while (reply.find("\"type\":\"devices\"") == std::string::npos);
    std::size_t items = 0;
    for (std::size_t at = 0; (at = reply.find("\"udid\":", at)) != std::string::npos; ++at) ++items;
    fewest = std::min(fewest, items);
  }
  const std::size_t after = lines_in(log);
  double ms = micros(clock_type::now() - t0) / 1e3;
  std::printf("{\"runs\": %zu, \"ms\": %.3f, \"items\": %zu}\n", after - before, ms, fewest);
  return 0;
}

// Runs argv to its end as the agent's runner does: both output streams read, then the exit reaped.
void run_to_end(const std::vector<std::string>& words) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) die("replay: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) die("replay: cannot start " + words[0]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[16384];
  std::string captured;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n > 0) {
        captured.append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

int replay(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      words.push_back(line.substr(start, tab - start));
    }
    words.push_back(line.substr(start));
    if (!words[0].empty()) lines.push_back(std::move(words));
  }
  auto t0 = clock_type::now();
  for (const auto& words : lines) run_to_end(words);
  std::printf("{\"ms\": %.3f, \"commands\": %zu}\n", micros(clock_type::now() - t0) / 1e3, lines.size());
  return 0;
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

int listening(int port, char** program) {
  if (accepts(port)) die("listening: the port is already taken");
  auto t0 = clock_type::now();
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawn(&pid, program[0], &actions, nullptr, program, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(std::string("listening: cannot start ") + program[0]);
  while (!accepts(port)) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) die("listening: the program ended before it listened");
    if (clock_type::now() - t0 > std::chrono::seconds(30)) die("listening: nothing listened within 30 s");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  double ms = micros(clock_type::now() - t0) / 1e3;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::printf("{\"ms\": %.3f}\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  auto arg = [&](std::size_t i) -> const std::string& {
    if (i >= a.size()) die("missing arguments; see the header of bench/ws_bench.cpp");
    return a[i];
  };
  auto num = [&](std::size_t i) { return std::stoi(arg(i)); };
  auto opt = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
  try {
    const std::string& cmd = arg(0);
    if (cmd == "rtt") return rtt(num(1), num(2), opt(3));
    if (cmd == "pipeline") return pipeline(num(1), num(2), num(3), num(4), opt(5));
    if (cmd == "tcp") return tcp_pingpong(num(1));
    if (cmd == "list") return list(num(1), arg(2));
    if (cmd == "hold") return hold(num(1), num(2), opt(3));
    if (cmd == "connect") return connect_at_once(num(1), num(2), arg(3), arg(4));
    if (cmd == "replay") return replay(arg(1));
    if (cmd == "listening") {
      arg(2);
      return listening(num(1), argv + 3);
    }
    die("unknown subcommand " + cmd);
  } catch (const std::exception& e) {
    die(e.what());
  }
}
