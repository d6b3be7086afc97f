#include "ios/tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "ios/tool_runner.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::ios {
namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

void write_script(const fs::path& path, std::string_view body, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

// A tools folder holding one of each kind of entry a bundle might have.
struct tools_folder {
  temp_dir dir{"zavrik-tools"};
  tools_folder() {
    write_script(dir / "ideviceinfo", "echo bundled ideviceinfo \"$@\"");
    write_script(dir / "no-exec", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(dir / "a-folder");
    fs::create_symlink(dir / "nowhere", dir / "ios");  // dangling
    fs::create_symlink(dir / "ideviceinfo", dir / "linked");
    std::ofstream(dir / "plain-file") << "x";
  }
};

TEST(resolve_tool, prefers_an_existing_entry_of_the_tools_folder) {
  tools_folder tools;
  const auto& d = tools.dir.path();
  const std::pair<std::string, std::string> cases[] = {
      {"ideviceinfo", (d / "ideviceinfo").string()},
      {"idevice_id", "idevice_id"},            // not in the folder: the PATH decides
      {"ios", "ios"},                          // a dangling link does not exist
      {"linked", (d / "linked").string()},     // a link to a file is used as the link's path
      {"no-exec", (d / "no-exec").string()},   // execute permission is not looked at
      {"a-folder", (d / "a-folder").string()}, // any kind of entry
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(resolve_tool(d, name), expected) << name;

  // No folder, a missing folder, or a file where the folder should be: always the bare name.
  for (const std::optional<fs::path>& dir :
       {std::optional<fs::path>{}, std::optional<fs::path>{d / "missing"}, std::optional<fs::path>{d / "plain-file"}}) {
    EXPECT_EQ(resolve_tool(dir, "ideviceinfo"), "ideviceinfo");
  }
}

TEST(tools_dir_present, only_for_a_path_that_is_a_directory) {
  tools_folder tools;
  const auto& d = tools.dir.path();
  temp_dir empty;
  fs::create_symlink(d, d / "folder-link");
  const std::pair<std::optional<fs::path>, bool> cases[] = {
      {std::nullopt, false},
      {d, true},
      {empty.path(), true},         // its entries are not looked at
      {d / "folder-link", true},    // a link to a directory counts
      {d / "a-folder", true},
      {d / "ios", false},           // dangling link
      {d / "plain-file", false},
      {d / "missing", false},
      {d / "plain-file" / "below", false},
  };
  for (const auto& [dir, expected] : cases) {
    EXPECT_EQ(tools_dir_present(dir), expected) << (dir ? dir->string() : "<none>");
  }
}

TEST(resolve_tool, a_bundled_tool_that_cannot_run_is_a_start_error) {
  tools_folder tools;
  test_support::run_async([&]() -> awaitable<void> {
    auto r = co_await core::run_program(resolve_tool(tools.dir.path(), "no-exec"), {});
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error(), "Permission denied");
  }());
}

// The cell is set once per process, so its whole life is one test; the tests above use the
// lookups with an explicit value and leave the cell alone.
TEST(bin_dir, set_once_from_racing_threads_then_used_by_every_lookup) {
  if (bin_dir()) GTEST_SKIP() << "the cell was set by an earlier run in this process (--gtest_repeat)";
  EXPECT_EQ(bin_dir(), std::nullopt);
  EXPECT_FALSE(tools_dir_present());
  EXPECT_EQ(resolve_tool("ideviceinfo"), "ideviceinfo");

  std::vector<tools_folder> folders(6);
  std::set<std::string> candidates;
  for (auto& f : folders) candidates.insert(f.dir.path().string());

  std::atomic<bool> go{false}, torn{false};
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (auto& f : folders) {
    threads.emplace_back([&, path = f.dir.path()] {
      while (!go) {
      }
      if (set_bin_dir(path)) ++winners;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!go) {
      }
      for (int i = 0; i < 2000; ++i) {
        // A reader sees the cell unset or whole, never half-written.
        if (auto v = bin_dir(); v && !candidates.count(v->string())) torn = true;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_FALSE(torn);

  auto chosen = bin_dir();
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(candidates.count(chosen->string()));
  EXPECT_FALSE(set_bin_dir(std::nullopt)) << "later sets are dropped";
  EXPECT_FALSE(set_bin_dir(fs::path("/elsewhere")));
  EXPECT_EQ(bin_dir(), chosen);

  EXPECT_TRUE(tools_dir_present());
  EXPECT_EQ(resolve_tool("ideviceinfo"), (*chosen / "ideviceinfo").string());
  EXPECT_EQ(resolve_tool("ios"), "ios");

  test_support::run_async([]() -> awaitable<void> {
    auto bundled = co_await process_tool_runner().run("ideviceinfo", {"-k", "a b"});
    EXPECT_TRUE(bundled && bundled->success());
    if (bundled) EXPECT_EQ(bundled->stdout_bytes, "bundled ideviceinfo -k a b\n");
    auto from_path = co_await process_tool_runner().run("sh", {"-c", "echo from PATH"});
    EXPECT_TRUE(from_path && from_path->success());
    if (from_path) EXPECT_EQ(from_path->stdout_bytes, "from PATH\n");
    auto missing = co_await process_tool_runner().run("zavrik-no-such-tool-anywhere", {});
    EXPECT_FALSE(missing);
  }());
}

}  // namespace
}  // namespace zavrik_agent::ios
