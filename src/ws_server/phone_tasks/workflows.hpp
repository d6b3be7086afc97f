#pragma once
// The dashboard's long device commands (initialise, erase, developer mode), each the body of one
// detached task that reports only through its connection's FrameSender clone.

#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "ios/device_init/device_init.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// {type "device_init_progress", udid, step, message}, offered without waiting: dropped when the
// queue is full or closed.
void send_init_progress(const std::string& udid, const core::FrameSender& sender, const std::string& step,
                        const std::string& message);

// Activation, set-up screens and Wi-Fi join, then "device_init_result".
awaitable<void> initialize_device_task(dashboard_connection conn, std::string udid,
                                       std::optional<ios::device_init::wifi_credentials> network);

// The factory reset, then "device_erase_result". Writes no log line.
awaitable<void> erase_device_task(dashboard_connection conn, std::string udid);

// Switches developer mode on and sends "dev_mode_result". The session has sent "dev_mode_progress".
awaitable<void> enable_dev_mode_task(dashboard_connection conn, std::string udid);

}  // namespace zavrik_agent::ws_server
