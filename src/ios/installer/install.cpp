#include "ios/installer/install.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <vector>

#include "companion_grant/client.hpp"
#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "ios/installer/progress.hpp"

namespace zavrik_agent::ios::installer {
namespace {

using core::json;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Removes the package if the task unwinds before its own removal step (an abort when the
// phone goes away). The removal goes to the blocking pool: a destructor must not wait.
struct remove_package_on_unwind {
  std::string path;
  bool done = false;
  ~remove_package_on_unwind() {
    if (done) return;
    asio::post(core::blocking_pool(), [p = std::move(path)] {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    });
  }
};

}  // namespace

void send_install_progress(const std::string& udid, const core::FrameSender& sender, float progress) {
  (void)sender.offer(core::to_json_text(
      json{{"type", "install_progress"}, {"udid", udid}, {"progress", core::json_number(progress)}}));
}

awaitable<core::outcome<std::string>> install_ipa(std::string udid, std::string ipa_path, std::string backend_base_url,
                                                  std::string token, std::string grant_id, std::string bundle_id,
                                                  core::FrameSender sender, tool_runner& tools) {
  remove_package_on_unwind package{ipa_path};
  auto started = std::chrono::steady_clock::now();

  std::vector<std::string> install_output;
  auto on_line = [&](core::output_stream which, std::string_view line) {
    if (!core::is_valid_utf8(line)) return;
    if (which == core::output_stream::out) {
      if (auto fraction = install_progress_fraction(line)) send_install_progress(udid, sender, *fraction);
    }
    install_output.emplace_back(line);
  };
  core::run_options options;
  options.inherit_stdin = true;
  options.kill_on_abandon = true;  // the tool belongs to this task
  auto ran = co_await tools.run_lines("ideviceinstaller", {"-u", udid, "-i", ipa_path}, on_line, options);

  std::string logs = joined(install_output);
  std::optional<std::string> failure;
  if (!ran) {
    failure = "impossibile avviare ideviceinstaller: " + ran.error();
  } else if (!ran->success()) {
    failure = "ideviceinstaller uscito con " + ran->text() + ": " + logs;
  } else {
    send_install_progress(udid, sender, 1.0f);
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  co_await companion_grant::complete_grant(backend_base_url, token, grant_id, failure);

  co_await core::run_blocking([path = ipa_path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
  package.done = true;

  json result{{"type", "install_result"}, {"udid", udid}, {"duration_ms", duration_ms}};
  if (failure) {
    result["status"] = "error";
    result["error"] = *failure;
    result["logs"] = "Installazione automatica fallita per " + bundle_id + ": " + *failure;
  } else {
    result["status"] = "success";
    result["logs"] = logs;
  }
  // A writer that has ended drops the frame; the install's outcome stands regardless.
  (void)co_await sender.send(core::to_json_text(result));

  if (failure) co_return core::fail(std::move(*failure));
  co_return logs;
}

}  // namespace zavrik_agent::ios::installer
