#include "ios/tool_runner.hpp"

#include "ios/tools.hpp"

namespace zavrik_agent::ios {
namespace {

class process_runner final : public tool_runner {
 public:
  awaitable<core::outcome<ToolOutput>> run(std::string tool, std::vector<std::string> args,
                                           core::run_options options) override {
    co_return co_await core::run_program(resolve_tool(tool), std::move(args), options);
  }

  awaitable<std::optional<core::outcome<ToolOutput>>> run_for(std::chrono::steady_clock::duration limit,
                                                              std::string tool, std::vector<std::string> args,
                                                              core::run_options options) override {
    co_return co_await core::run_program_for(limit, resolve_tool(tool), std::move(args), options);
  }

  awaitable<core::outcome<std::unique_ptr<running_program>>> start(std::string tool,
                                                                   std::vector<std::string> args) override {
    co_return co_await core::start_program(resolve_tool(tool), std::move(args));
  }
};

}  // namespace

tool_runner& process_tool_runner() {
  static process_runner runner;
  return runner;
}

}  // namespace zavrik_agent::ios
