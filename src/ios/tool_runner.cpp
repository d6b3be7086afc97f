#include "ios/tool_runner.hpp"

#include "ios/tools.hpp"

namespace zavrik_agent::ios {

awaitable<core::outcome<run_end>> tool_runner::run_lines(std::string tool, std::vector<std::string> args,
                                                         core::line_handler on_line, core::run_options options) {
  auto ran = co_await run(std::move(tool), std::move(args), options);
  if (!ran) co_return ran.take_failure();
  // False at a line past the bound, which is not handed over.
  auto lines_of = [&](const std::string& bytes, core::output_stream which) {
    // A last line without a line end counts too, as when streaming.
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > options.max_stream_bytes) return false;
      on_line(which, line);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return true;
  };
  for (auto which : {core::output_stream::out, core::output_stream::err}) {
    if (!lines_of(which == core::output_stream::out ? ran->stdout_bytes : ran->stderr_bytes, which)) {
      co_return run_end{{}, which};
    }
  }
  co_return run_end{exit_status{ran->exit_code, ran->signal}, std::nullopt};
}

namespace {

class process_runner final : public tool_runner {
 public:
  explicit process_runner(bool use_tools_dir) : use_tools_dir_(use_tools_dir) {}

  awaitable<core::outcome<ToolOutput>> run(std::string tool, std::vector<std::string> args,
                                           core::run_options options) override {
    auto program = co_await program_for(std::move(tool));
    co_return co_await core::run_program(std::move(program), std::move(args), options);
  }

  awaitable<std::optional<core::outcome<ToolOutput>>> run_for(std::chrono::steady_clock::duration limit,
                                                              std::string tool, std::vector<std::string> args,
                                                              core::run_options options) override {
    auto program = co_await program_for(std::move(tool));
    co_return co_await core::run_program_for(limit, std::move(program), std::move(args), options);
  }

  awaitable<core::outcome<run_end>> run_lines(std::string tool, std::vector<std::string> args,
                                              core::line_handler on_line, core::run_options options) override {
    auto program = co_await program_for(std::move(tool));
    co_return co_await core::run_program_lines(std::move(program), std::move(args), std::move(on_line), options);
  }

  awaitable<core::outcome<std::unique_ptr<running_program>>> start(std::string tool,
                                                                   std::vector<std::string> args) override {
    auto program = co_await program_for(std::move(tool));
    co_return co_await core::start_program(std::move(program), std::move(args));
  }

  tool_runner& host_commands() override { return use_tools_dir_ ? path_tool_runner() : *this; }

 private:
  // Host commands (ioreg, networksetup, security, brew) are always the bare name on PATH, never
  // a copy in the tools folder; device tools are looked up off the event loop.
  awaitable<std::string> program_for(std::string tool) const {
    if (!use_tools_dir_) co_return tool;
    co_return co_await locate_tool(std::move(tool));
  }

  bool use_tools_dir_;
};

}  // namespace

tool_runner& process_tool_runner() {
  static process_runner runner(true);
  return runner;
}

tool_runner& path_tool_runner() {
  static process_runner runner(false);
  return runner;
}

}  // namespace zavrik_agent::ios
