#include "ios/tool_runner.hpp"

#include "ios/tools.hpp"

namespace zavrik_agent::ios {
namespace {

class process_runner final : public tool_runner {
 public:
  explicit process_runner(bool use_tools_dir) : use_tools_dir_(use_tools_dir) {}

  awaitable<core::outcome<ToolOutput>> run(std::string tool, std::vector<std::string> args,
                                           core::run_options options) override {
    auto program = co_await locate_tool(std::move(tool));
    co_return co_await core::run_program(std::move(program), std::move(args), options);
  }

  awaitable<std::optional<core::outcome<ToolOutput>>> run_for(std::chrono::steady_clock::duration limit,
                                                              std::string tool, std::vector<std::string> args,
                                                              core::run_options options) override {
    auto program = co_await locate_tool(std::move(tool));
    co_return co_await core::run_program_for(limit, std::move(program), std::move(args), options);
  }

  awaitable<core::outcome<std::unique_ptr<running_program>>> start(std::string tool,
                                                                   std::vector<std::string> args) override {
    auto program = co_await locate_tool(std::move(tool));
    co_return co_await core::start_program(std::move(program), std::move(args));
  }

 private:
  std::string resolve_tool(const std::string& tool) const { return use_tools_dir_ ? ios::resolve_tool(tool) : tool; }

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
