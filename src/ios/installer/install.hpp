#pragma once
// The install task of the companion install: ideviceinstaller run on a verified package, its
// progress streamed to the dashboard, the grant completed at the backend, the package
// removed, and one "install_result" frame.

#include <string>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/outcome.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::installer {

// Offers one "install_progress" frame; dropped when the queue is full or closed.
void send_install_progress(const std::string& udid, const core::FrameSender& sender, float progress);

// Installs the package at `ipa_path` on the phone and reports it. Yields the tool's output
// lines joined with "\n" on success, or the install's failure, which "install_result" has
// already carried. Aborted, it ends ideviceinstaller and removes the package.
awaitable<core::outcome<std::string>> install_ipa(std::string udid, std::string ipa_path, std::string backend_base_url,
                                                  std::string token, std::string grant_id, std::string bundle_id,
                                                  core::FrameSender sender,
                                                  tool_runner& tools = process_tool_runner());

}  // namespace zavrik_agent::ios::installer
