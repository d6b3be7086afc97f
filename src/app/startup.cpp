#include "app/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <limits.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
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

std::string errno_text(int err) { return std::strerror(err); }

// Whether `pid` is an older agent: "ps" names a command holding the process name.
bool is_older_agent(std::uint32_t pid) {
  auto ps = core::run_program_sync("ps", {"-p", std::to_string(pid), "-o", "comm="});
  return ps && ps->stdout_text().find(PROCESS_NAME) != std::string::npos;
}

// The older agent's whole process group when it leads one, as launchd starts it. Through
// kill(2), never the kill program: procps' kill misreads a negative pid argument as -1, every
// process. An agent in a group of another's (started from a shell or a script) gets the signal
// alone, as it does when its group is our own: the group signal would miss it, or reach us.
void signal_older_agent(std::uint32_t pid) {
  const auto p = static_cast<pid_t>(pid);
  const pid_t group = ::getpgid(p);
  if (group == p && group != ::getpgrp()) {
    ::kill(-p, SIGTERM);
  } else {
    ::kill(p, SIGTERM);
  }
}

// An opened pid file is used only as a regular file of ours with this one name.
bool usable_pid_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

}  // namespace

std::filesystem::path pid_file_path() { return temp_folder() / (std::string(PROCESS_NAME) + ".pid"); }

std::optional<std::uint32_t> parse_pid_text(std::string_view text) { return core::parse_u32(core::trim(text)); }

pid_file::~pid_file() {
  if (fd_ >= 0) ::close(fd_);
}

bool pid_file::try_lock() {
  while (true) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::optional<std::string> pid_file::read() const {
  std::string text(PID_TEXT_LIMIT + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > PID_TEXT_LIMIT) return std::nullopt;
  text.resize(got);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

void pid_file::write(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0) return;
  std::size_t put = 0;
  while (put < text.size()) {
    ssize_t n = ::pwrite(fd_, text.data() + put, text.size() - put, static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    put += static_cast<std::size_t>(n);
  }
}

core::outcome<pid_file> open_pid_file(const std::filesystem::path& path) {
  auto failure = [&](const std::string& why) {
    return core::fail("file pid " + core::lossy_utf8(path.string()) + " inutilizzabile: " + why);
  };
  // Bounded: a place that must be cleared again and again is being contested on purpose.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // O_NONBLOCK: a FIFO must not hold the start at its open. A regular file ignores it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int open_error = 0;
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && usable_pid_file(st)) {
        // Only its owner may open it, and so lock it: a file an older build left readable to all
        // would let anyone hold the lock and keep every agent from starting.
        (void)::fchmod(fd, 0600);
        return pid_file(fd);
      }
      ::close(fd);
    } else {
      open_error = errno;
      // ELOOP: a link (on macOS too). ENXIO, EOPNOTSUPP: a socket. EACCES, EPERM: a file that is
      // not ours, or a folder we may not write in. EISDIR: a folder.
      if (open_error != ELOOP && open_error != ENXIO && open_error != EOPNOTSUPP && open_error != EACCES &&
          open_error != EPERM && open_error != EISDIR) {
        return failure(errno_text(open_error));
      }
    }
    // Not ours to use: the name is removed (a link goes, never what it points at) and made anew.
    if (::unlink(path.c_str()) == 0) continue;
    const int err = errno;
    if (err == ENOENT) {
      // Nothing there: the folder itself refused the file.
      if (open_error == EACCES || open_error == EPERM) return failure(errno_text(open_error));
      continue;  // removed meanwhile by another start
    }
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return failure("è una cartella");
    return failure("non è un file regolare dell'utente e non si può rimuovere: " + errno_text(err));
  }
  return failure("sostituito di continuo da un altro processo");
}

core::outcome<bool> ensure_single_instance(pid_file& file, const single_instance_timing& timing) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  auto named_pid = [&]() -> std::optional<std::uint32_t> {
    auto text = file.read();
    if (!text) return std::nullopt;
    auto pid = parse_pid_text(*text);
    // 0 and 1 would make the group signal below reach our own group or every process.
    if (!pid || *pid == own || *pid <= 1) return std::nullopt;
    return pid;
  };
  auto end_older = [&](std::uint32_t pid) {
    log().warn("Istanza precedente dell'agent trovata (PID {}) — la termino", pid);
    signal_older_agent(pid);
    std::this_thread::sleep_for(timing.older_agent_pause);
  };

  bool older = false;
  if (file.try_lock()) {
    // No agent holds the file now; the pid it names may still be an agent that never locks it.
    if (auto pid = named_pid(); pid && is_older_agent(*pid)) {
      end_older(*pid);
      older = true;
    }
  } else {
    // A live agent holds the lock until its process ends: ended, then waited for. The pid it
    // names may change meanwhile (it had not written its own yet, or a third start came in
    // between): each one is looked at, and signalled, once.
    const auto deadline = std::chrono::steady_clock::now() + timing.lock_wait;
    std::set<std::uint32_t> looked_at;
    std::optional<std::uint32_t> last;
    while (!file.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return core::fail("un'altra istanza dell'agent" + (last ? " (PID " + std::to_string(*last) + ")" : "") +
                          " tiene il file pid e non è terminata entro " +
                          std::to_string(timing.lock_wait.count()) + " ms");
      }
      auto pid = named_pid();
      if (pid) last = pid;
      if (pid && looked_at.insert(*pid).second && is_older_agent(*pid)) {
        end_older(*pid);
        continue;
      }
      std::this_thread::sleep_for(timing.lock_poll);
    }
    older = true;
  }
  file.write(std::to_string(own));
  return older;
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
