#include "app/startup.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <limits.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/config.hpp"
#include "app/log_target.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace zavrik_agent {
namespace {

spdlog::logger& log() { return core::logger(zavrik_agent::LOG_TARGET); }

std::filesystem::path temp_folder() {
  // A path need not be UTF-8: any value that is set names the folder.
  if (auto t = core::env_bytes("TMPDIR")) return *t;
#if defined(__APPLE__)
  char buf[PATH_MAX];
  if (confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf) > 0) return buf;
#endif
  return "/tmp";
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::filesystem::path pid_file_path() { return temp_folder() / (std::string(PROCESS_NAME) + ".pid"); }

std::optional<std::uint32_t> parse_pid_text(std::string_view text) { return core::parse_u32(core::trim(text)); }

bool ensure_single_instance() {
  bool signalled = false;
  auto path = pid_file_path();
  auto own = static_cast<std::uint32_t>(::getpid());
  if (auto text = read_text_file(path)) {
    auto pid = parse_pid_text(*text);
    // 0 and 1 would make the group signal below reach our own group or every process.
    if (pid && *pid != own && *pid > 1) {
      auto ps = core::run_program_sync("ps", {"-p", std::to_string(*pid), "-o", "comm="});
      if (ps && ps->stdout_text().find(PROCESS_NAME) != std::string::npos) {
        log().warn("Istanza precedente dell'agent trovata (PID {}) — la termino", *pid);
        // The older agent's whole process group. Through kill(2), never the kill program:
        // procps' kill misreads a negative pid argument as -1, every process.
        ::kill(-static_cast<pid_t>(*pid), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        signalled = true;
      }
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << own;
  return signalled;
}

core::outcome<core::ToolOutput> list_iproxies() { return core::run_program_sync("pgrep", {"-x", "iproxy"}); }

void end_orphaned_iproxies(const core::outcome<core::ToolOutput>& listing) {
  if (!listing) return;
  // The lines are views: the text must outlive the loop, which a temporary in the range would not.
  const std::string out = listing->stdout_text();
  for (auto line : core::split_lines(out)) {
    auto pid = core::parse_u32(core::trim(line));
    if (!pid || *pid == 0) continue;
    log().warn("iproxy orfano trovato (PID {}) — lo termino", *pid);
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
  }
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t target = lim.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, even under an unlimited hard limit.
  if (target == RLIM_INFINITY || target > OPEN_MAX) target = OPEN_MAX;
#endif
  if (lim.rlim_cur >= target) return;
  const rlim_t was = lim.rlim_cur;
  lim.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    int err = errno;
    core::logger(zavrik_agent::LOG_TARGET)
        .warn("Limite di descrittori aperti non alzato da {} a {}: {}", static_cast<unsigned long long>(was),
              static_cast<unsigned long long>(target), std::strerror(err));
  }
}

std::string path_with_homebrew(std::string_view path, const std::function<bool(std::string_view)>& folder_exists) {
  auto bare = [](std::string_view entry) {
    while (entry.size() > 1 && entry.ends_with('/')) entry.remove_suffix(1);
    return entry;
  };
  auto has = [&](std::string_view folder) {
    std::string_view rest = path;
    while (true) {
      auto colon = rest.find(':');
      if (bare(rest.substr(0, colon)) == folder) return true;
      if (colon == std::string_view::npos) return false;
      rest.remove_prefix(colon + 1);
    }
  };
  std::string result(path);
  for (auto folder : HOMEBREW_FOLDERS) {
    if (has(folder) || !folder_exists(folder)) continue;
    // An empty PATH has no entry to keep (an empty entry inside one means the current folder).
    if (!result.empty()) result += ':';
    result += folder;
  }
  return result;
}

void add_homebrew_to_path() {
  auto current = core::env_bytes("PATH");
  // Unset, the search falls back to the system's default folders; they stay in front.
  std::string path = current ? *current : "/usr/bin:/bin:/usr/sbin:/sbin";
  auto updated = path_with_homebrew(path, [](std::string_view folder) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(folder), ec);
  });
  if (!current || updated != path) ::setenv("PATH", updated.c_str(), 1);
}

std::optional<std::string> read_jwt_secret() {
  auto secret = core::env_text("AGENT_JWT_SECRET");
  if (!secret || core::trim(*secret).empty()) return std::nullopt;
  return secret;
}

}  // namespace zavrik_agent
