#include "support/standin.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zavrik_agent::test_support {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* python = "/usr/bin/python3";

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("standin_env: cannot write " + path.string());
}

// Runs argv without a shell; standard error goes to err_file. Returns the wait status.
int run(const std::vector<std::string>& args, const fs::path& err_file) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) throw std::runtime_error(std::string("standin_env: posix_spawn_file_actions_init: ") + std::strerror(rc));
  // A failed set-up step fails the start: a child without its stderr file would run unnoticed.
  rc = posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("standin_env: cannot start ") + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

fs::path standin_env::script() { return fs::path(ZAVRIK_FIXTURES_DIR) / "standin" / "standin.py"; }

standin_env::standin_env(const json& scenario, standin_options options)
    : root_("zavrik-standin"), tools_dir_(root_ / "bin"), options_(std::move(options)) {
  write_file(scenario_path(), scenario.dump(1));
  install();

  for (const char* name : {"PATH", "ZAVRIK_STANDIN_SCENARIO", "ZAVRIK_STANDIN_LOG"}) {
    const char* v = ::getenv(name);
    saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  std::string path = tools_dir_.string();
  if (!options_.only_standins_on_path && saved_[0].value && !saved_[0].value->empty()) {
    path += ":" + *saved_[0].value;
  }
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("ZAVRIK_STANDIN_SCENARIO", scenario_path().c_str(), 1);
  ::setenv("ZAVRIK_STANDIN_LOG", log_path().c_str(), 1);
}

standin_env::~standin_env() {
  for (const auto& v : saved_) {
    if (v.value) {
      ::setenv(v.name.c_str(), v.value->c_str(), 1);
    } else {
      ::unsetenv(v.name.c_str());
    }
  }
}

void standin_env::install() const {
  std::vector<std::string> args{python, script().string(), "--install", tools_dir_.string(),
                                "--scenario", scenario_path().string()};
  if (!options_.only.empty()) {
    args.insert(args.end(), {"--only", join(options_.only)});
  }
  if (!options_.except.empty()) {
    args.insert(args.end(), {"--except", join(options_.except)});
  }
  const fs::path err_file = root_ / "install.err";
  int status = run(args, err_file);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("standin_env: installing the stand-ins failed: " + read_file(err_file));
  }
}

void standin_env::set_scenario(const json& scenario) {
  write_file(scenario_path(), scenario.dump(1));
  std::error_code ec;
  fs::remove(fs::path(scenario_path().string() + ".state"), ec);
  install();
}

std::vector<json> standin_env::calls() const {
  std::vector<json> out;
  std::ifstream in(log_path(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error("standin_env: bad line in the call log: " + line);
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::vector<std::string>> standin_env::argv_of(std::string_view tool) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls()) {
    if (c.at("tool") == tool) out.push_back(c.at("argv").get<std::vector<std::string>>());
  }
  return out;
}

void standin_env::clear_calls() const {
  std::error_code ec;
  fs::remove(log_path(), ec);
}

json standin_rule(std::string_view tool, std::vector<json> argv, json response) {
  json rule = std::move(response);
  rule["tool"] = tool;
  rule["argv"] = std::move(argv);
  return rule;
}

}  // namespace zavrik_agent::test_support
