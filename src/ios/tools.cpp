#include "ios/tools.hpp"

#include <atomic>
#include <mutex>

#include "core/runtime.hpp"

namespace zavrik_agent::ios {
namespace {

struct bin_dir_cell {
  std::once_flag once;
  std::atomic<bool> ready{false};
  std::optional<std::filesystem::path> value;
};

bin_dir_cell& cell() {
  static bin_dir_cell c;
  return c;
}

}  // namespace

bool set_bin_dir(std::optional<std::filesystem::path> dir) {
  auto& c = cell();
  bool stored = false;
  std::call_once(c.once, [&] {
    c.value = std::move(dir);
    c.ready.store(true, std::memory_order_release);
    stored = true;
  });
  return stored;
}

std::optional<std::filesystem::path> bin_dir() {
  auto& c = cell();
  if (!c.ready.load(std::memory_order_acquire)) return std::nullopt;
  return c.value;
}

bool tools_dir_present() { return tools_dir_present(bin_dir()); }

bool tools_dir_present(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return false;
  std::error_code ec;
  return std::filesystem::is_directory(*dir, ec);
}

std::string resolve_tool(const std::string& name) { return resolve_tool(bin_dir(), name); }

std::string resolve_tool(const std::optional<std::filesystem::path>& dir, const std::string& name) {
  if (dir) {
    auto candidate = *dir / name;
    std::error_code ec;
    // exists() follows links, so a dangling link counts as absent.
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return name;
}

awaitable<std::string> locate_tool(std::string name) {
  auto dir = bin_dir();
  if (!dir) co_return name;
  co_return co_await core::run_blocking(
      [dir = std::move(dir), name = std::move(name)] { return resolve_tool(dir, name); });
}

}  // namespace zavrik_agent::ios
