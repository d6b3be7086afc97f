#pragma once
// The shell's setup hook: configuration, the tools directory and the long-lived tasks.

#include <string>

#include "core/asio.hpp"
#include "core/outcome.hpp"
#include "shell/shell.hpp"

namespace zavrik_agent {

// Called once by the shell while it starts. Always succeeds.
core::outcome<void> app_setup(shell::app_handle& app, std::string jwt_secret, asio::any_io_executor runtime);

}  // namespace zavrik_agent
