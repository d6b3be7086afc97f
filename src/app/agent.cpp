#include "app/agent.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>
#include <iostream>
#include <optional>

#include "app/log_target.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "companion_grant/http.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "shell/shell.hpp"

namespace zavrik_agent {
namespace {

// How long the stop waits for the tasks to unwind, then for the blocking pool's last jobs.
constexpr std::chrono::milliseconds STOP_TASKS_LIMIT{5000};
constexpr std::chrono::milliseconds STOP_POOL_LIMIT{2000};

spdlog::logger& log() { return core::logger(zavrik_agent::LOG_TARGET); }

shell::app_context build_app_context() {
  shell::app_context ctx;
  ctx.product_name = "Zavrik Agent";
  ctx.version = "0.1.0";
  ctx.identifier = "it.kelvoru.zavrik-agent";
  ctx.package_name = "zavrik-agent";
  ctx.package_description = "Zavrik — Agent locale headless";
  ctx.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  ctx.permissions = {{"core:default", {}}, {"autostart:default", {"enable", "disable", "is_enabled"}}};
  return ctx;
}

// A start that cannot make sure it is the only agent stops before it touches anything.
[[noreturn]] void refuse_start(const std::string& why) {
  std::cerr << "FATALE: avvio annullato, " << why << '\n';
  std::fflush(nullptr);
  std::_Exit(1);
}

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << '\n';
  std::fflush(nullptr);
  std::_Exit(101);
}

// The stop, once the shell's loop has returned (SIGTERM, SIGINT or SIGHUP). Every task is
// ended while the loop still runs, so that each unwinds as an abort does: its children killed,
// its phone's iproxy ended, a package it downloaded removed. Only then may the loop be
// destroyed (true when it may): Asio unwinds tasks left suspended inside its own shutdown, in
// an order where a joined task's end signals a channel already torn down.
bool stop_agent(core::runtime& rt) {
  // The go-ios tunnel is asked first, with the signal it handles.
  core::end_children_with_agent();
  core::kill_abandoned_children();
  const bool ended = rt.shutdown(STOP_TASKS_LIMIT);
  // Their downloads stop and drop their partial files; the removals the unwinding handed to the
  // blocking pool run.
  companion_grant::end_requests();
  (void)core::drain_blocking_pool(STOP_POOL_LIMIT);
  if (!ended) log().error("Arresto: alcuni task non sono terminati entro {} ms", STOP_TASKS_LIMIT.count());
  return ended;
}

int agent_main_body(core::runtime& rt) {
  core::logging::init_from_env();
  raise_descriptor_limit();
#if defined(__APPLE__)
  // Before the first tool is looked up, and before the listing below starts a thread.
  add_homebrew_to_path();
#endif
  auto instance = open_pid_file(pid_file_path());
  if (!instance) refuse_start(instance.error());
  // Listing the iproxies takes as long as the check before it (each scans every process), so it
  // runs beside that check, but only when no live agent holds the pid file: an iproxy listed
  // while one does may be that agent's. Its answer stands when no older agent was signalled;
  // when one was, that agent is ending, and the listing is taken again once it has.
  std::future<core::outcome<core::ToolOutput>> early_listing;
  if (instance->try_lock()) {
    try {
      early_listing = std::async(std::launch::async, list_iproxies);
    } catch (const std::system_error&) {
      // No thread to spare: the listing simply runs after the check.
    }
  }
  auto older_ended = ensure_single_instance(*instance);
  if (!older_ended) refuse_start(older_ended.error());
  // The lock goes with the process, after its stop: a later start waits for all of it.
  instance->hold_until_exit();
  const bool beside = early_listing.valid();
  auto listing = beside ? early_listing.get() : list_iproxies();
  if (beside && *older_ended) listing = list_iproxies();
  end_orphaned_iproxies(listing);

  auto secret = read_jwt_secret();
  if (!secret) {
    std::cerr << SECRET_MISSING_MESSAGE << '\n';
    std::fflush(nullptr);
    std::_Exit(1);
  }

  shell::builder builder;
  builder.plugin(shell::autostart_settings{.use_launch_agent = true, .args = {}, .app_name = "Zavrik Agent"});
  builder.setup([secret = std::move(*secret), &rt](shell::app_handle& app) mutable {
    return app_setup(app, std::move(secret), rt.executor());
  });

  shell::app_context ctx;
  bool built = false;
  auto started = shell::run_on_large_stack([&] {
    try {
      ctx = build_app_context();
      built = true;
    } catch (...) {
    }
  });
  if (!started) fatal("failed to spawn the thread that builds the application context: " + started.error());
  if (!built) {
    std::cerr << "the generated application context failed during creation\n";
    std::_Exit(101);
  }

  auto app = builder.build(std::move(ctx));
  if (!app) fatal("Errore avvio shell desktop: " + app.error());
  return (*app)->run();
}

}  // namespace

int agent_main() {
  // A write to a closed socket must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__APPLE__)
  pthread_setname_np("main");
#endif
  // Not on Linux: there the main thread's name is the process's command name, which a later
  // start looks for ("zavrik-agent") to end this instance.
  // Only the shell's event loop takes the ending signals; workers inherit this mask.
  shell::block_loop_signals();
  int status = 0;
  std::optional<core::runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    fatal(std::string("failed to build the asynchronous runtime: ") + e.what());
  }
  status = agent_main_body(*rt);
  // A runtime whose tasks did not all end is left to the process's end, never destroyed.
  if (stop_agent(*rt)) rt.reset();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace zavrik_agent
