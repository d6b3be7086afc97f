#include "shell/shell.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "core/env.hpp"
#include "core/folders.hpp"

namespace zavrik_agent::shell {
namespace {

sigset_t loop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_loop_signals() {
  sigset_t set = loop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<std::filesystem::path> current_executable() {
#if defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return std::nullopt;
  return std::filesystem::path(buf);
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

std::optional<std::filesystem::path> resource_dir_of(const std::filesystem::path& executable) {
  std::error_code ec;
  auto dir = std::filesystem::canonical(executable.parent_path() / ".." / "Resources", ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

core::outcome<void> run_on_large_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto* arg = new std::function<void()>(std::move(fn));
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return core::fail(std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  return {};
}

builder& builder::plugin(autostart_settings settings) {
  autostart_ = std::move(settings);
  return *this;
}

builder& builder::setup(setup_hook hook) {
  setup_ = std::move(hook);
  return *this;
}

core::outcome<std::unique_ptr<application>> builder::build(app_context ctx) {
  auto app = std::unique_ptr<application>(new application());
  app->ctx_ = std::move(ctx);
  auto exe = current_executable();
  if (autostart_ && exe) {
    // Offered to a front end only; the agent itself never switches it.
    std::optional<std::filesystem::path> xdg;
    if (auto x = core::env_bytes("XDG_CONFIG_HOME")) xdg = *x;
    app->autostart_ = std::make_unique<launch_at_login>(autostart_->app_name, *exe, core::home_folder(), xdg);
  }
  std::optional<std::filesystem::path> resources;
  if (exe) resources = resource_dir_of(*exe);
  if (setup_) {
    app_handle handle(app->ctx_, resources, app->autostart_.get());
    auto done = setup_(handle);
    if (!done) return done.take_failure();
  }
  return app;
}

int application::run() {
  sigset_t set = loop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return 0;
}

}  // namespace zavrik_agent::shell
