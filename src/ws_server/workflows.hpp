#pragma once
// The dashboard's long device commands, each the body of one detached task that reports
// only through its own FrameSender clone.

#include <string>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ws_server {

// Switches developer mode on and sends "dev_mode_result". The session has sent "dev_mode_progress".
awaitable<void> enable_dev_mode_task(std::string udid, core::FrameSender sender, ios::tool_runner& tools,
                                     ios::lockdown::macos::dev_mode_timing timing = {});

}  // namespace zavrik_agent::ws_server
