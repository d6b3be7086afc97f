#include "support/local_backend.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"

extern char** environ;

namespace zavrik_agent::test_support {
namespace {

const std::string backend_script = std::string(ZAVRIK_FIXTURES_DIR) + "/backend/backend.py";

int spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

test_ca make_test_ca(const std::filesystem::path& dir) {
  int pid = spawn({"/usr/bin/python3", backend_script, "--make-ca", dir.string()});
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("make_test_ca failed");
  return {(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string(),
          (dir / "other.pem").string(), (dir / "other.key").string()};
}

local_backend::local_backend(const core::json& routes, const test_ca* ca, bool plain_too, bool other_name)
    : tls_(ca != nullptr) {
  auto routes_path = dir_ / "routes.json";
  std::ofstream(routes_path) << routes.dump();
  auto port_path = dir_ / "port";
  std::vector<std::string> argv{"/usr/bin/python3", backend_script, "--routes", routes_path.string(), "--port-file",
                                port_path.string(), "--log", (dir_ / "requests.jsonl").string()};
  if (ca) {
    argv.insert(argv.end(), {"--tls", other_name ? ca->other_pem : ca->server_pem,
                             other_name ? ca->other_key : ca->server_key});
    if (plain_too) argv.push_back("--plain-too");
  }
  pid_ = spawn(argv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(port_path)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the local backend ended at its start");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the local backend did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = std::stoi(read_file(port_path));
}

local_backend::~local_backend() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string local_backend::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<core::json> local_backend::requests() const {
  std::vector<core::json> out;
  std::istringstream lines(read_file(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(core::json::parse(line));
  }
  return out;
}

std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return core::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace zavrik_agent::test_support
