#pragma once
// The desktop shell the agent runs in: a main-thread event loop, a setup hook called once
// with the application handle, the resource directory and the launch-at-login facility.
// The agent has no window; the shell is there for its loop, identity and bundle.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "shell/autostart.hpp"

namespace zavrik_agent::shell {

// The shell's generated description of the application.
struct app_context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::vector<std::string> authors;
  std::vector<std::string> icons;
  std::vector<std::string> windows;
  // Operations each plugin may offer to a front end.
  std::vector<std::pair<std::string, std::vector<std::string>>> permissions;
};

// What the setup hook receives.
class app_handle {
 public:
  explicit app_handle(const app_context& ctx, std::optional<std::filesystem::path> resource_dir,
                      launch_at_login* autostart)
      : ctx_(ctx), resource_dir_(std::move(resource_dir)), autostart_(autostart) {}
  const app_context& context() const { return ctx_; }
  // The bundle's Contents/Resources folder, none when it cannot be determined.
  const std::optional<std::filesystem::path>& resource_dir() const { return resource_dir_; }
  launch_at_login* autostart() const { return autostart_; }

 private:
  const app_context& ctx_;
  std::optional<std::filesystem::path> resource_dir_;
  launch_at_login* autostart_;
};

using setup_hook = std::function<core::outcome<void>(app_handle&)>;

struct autostart_settings {
  bool use_launch_agent = true;  // a per-user launch agent, not a login item
  std::vector<std::string> args;
  std::string app_name;
};

class application;

class builder {
 public:
  builder& plugin(autostart_settings settings);
  builder& setup(setup_hook hook);
  // Builds the application; fails when the setup hook fails.
  core::outcome<std::unique_ptr<application>> build(app_context ctx);

 private:
  std::optional<autostart_settings> autostart_;
  setup_hook setup_;
};

class application {
 public:
  // Runs the event loop on the calling (main) thread until the process is asked to end
  // (SIGTERM, SIGINT or SIGHUP). Block those signals in every thread before starting any.
  int run();

 private:
  friend class builder;
  app_context ctx_;
  std::unique_ptr<launch_at_login> autostart_;
};

// Signals the event loop waits for; block them before threads start so that only it sees them.
void block_loop_signals();

// The executable's folder joined with "../Resources", made canonical; none when missing.
std::optional<std::filesystem::path> resource_dir_of(const std::filesystem::path& executable);
std::optional<std::filesystem::path> current_executable();

// Runs `fn` on a new thread with an 8 MiB stack and waits for it (the shell builds its
// generated context that way). Fails when the thread cannot be started.
core::outcome<void> run_on_large_stack(std::function<void()> fn);

}  // namespace zavrik_agent::shell
