#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace zavrik_agent {
namespace {

TEST(path_with_homebrew, appends_the_existing_homebrew_folders_it_lacks) {
  const std::string launchd = "/usr/bin:/bin:/usr/sbin:/sbin";
  const std::set<std::string_view> both = {"/opt/homebrew/bin", "/usr/local/bin"};
  const std::set<std::string_view> intel = {"/usr/local/bin"};
  const std::set<std::string_view> none = {};
  struct path_case {
    std::string path;
    std::set<std::string_view> existing;
    std::string expected;
  };
  const path_case cases[] = {
      // A login item: both folders join at the end, Apple silicon's first.
      {launchd, both, launchd + ":/opt/homebrew/bin:/usr/local/bin"},
      {launchd, intel, launchd + ":/usr/local/bin"},
      {launchd, none, launchd},
      // Already there, anywhere and however spelt: nothing moves, nothing doubles.
      {"/usr/local/bin:/usr/bin", both, "/usr/local/bin:/usr/bin:/opt/homebrew/bin"},
      {"/opt/homebrew/bin/:/usr/bin", both, "/opt/homebrew/bin/:/usr/bin:/usr/local/bin"},
      {"/a:/opt/homebrew/bin:/usr/local/bin", both, "/a:/opt/homebrew/bin:/usr/local/bin"},
      // A mere prefix or a longer folder is another folder.
      {"/opt/homebrew/binx:/usr/local", both, "/opt/homebrew/binx:/usr/local:/opt/homebrew/bin:/usr/local/bin"},
      // An empty entry (the current folder) stays where it was; an empty PATH gains no entry.
      {"/usr/bin:", intel, "/usr/bin::/usr/local/bin"},
      {"", both, "/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const auto& c : cases) {
    auto exists = [&](std::string_view folder) { return c.existing.contains(folder); };
    EXPECT_EQ(path_with_homebrew(c.path, exists), c.expected) << "PATH=" << c.path;
  }
}


using namespace std::chrono_literals;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A pid is a few bytes: more than that is no pid, and is never read to its end.
TEST(pid_file, reads_at_most_its_bound) {
  test_support::temp_dir dir;
  const auto path = dir / "zavrik-agent.pid";
  const std::string longest(PID_TEXT_LIMIT, ' ');
  for (const auto& [content, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {" 4242\n", " 4242\n"}, {longest, longest}, {longest + "7", std::nullopt}, {"\xff\xfe", std::nullopt}}) {
    put(path, content);
    auto file = open_pid_file(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->read(), expected) << content.size() << " bytes";
  }
}

// The lock orders two starts: the later one waits while the earlier holds it, and takes it once
// the holder has gone; one that is never let go stops the start.
TEST(ensure_single_instance, waits_for_the_lock_of_a_live_holder_and_gives_up_at_its_bound) {
  test_support::temp_dir dir;
  const auto path = dir / "zavrik-agent.pid";
  const single_instance_timing quick{.older_agent_pause = 1ms, .lock_wait = 200ms, .lock_poll = 5ms};
  const std::string own = std::to_string(::getpid());

  {
    // Free: taken at once, and our pid replaces text that names no process.
    put(path, "nessun pid");
    auto file = open_pid_file(path);
    ASSERT_TRUE(file);
    auto older = ensure_single_instance(*file, quick);
    ASSERT_TRUE(older) << older.error();
    EXPECT_FALSE(*older);
    EXPECT_EQ(file_text(path), own);
  }
  {
    // Held by another open of the file (another agent, for the lock): the start gives up.
    auto holder = open_pid_file(path);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->try_lock());
    holder->write("nessun pid");
    auto file = open_pid_file(path);
    ASSERT_TRUE(file);
    const auto began = std::chrono::steady_clock::now();
    auto older = ensure_single_instance(*file, quick);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(), "un'altra istanza dell'agent tiene il file pid e non è terminata entro 200 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_EQ(file_text(path), "nessun pid") << "a start that gave up wrote its pid";
  }
  {
    // Let go while the start waits: taken then, and counted as an older agent waited for.
    std::optional<pid_file> holder(open_pid_file(path).value());
    ASSERT_TRUE(holder->try_lock());
    auto file = open_pid_file(path);
    ASSERT_TRUE(file);
    std::thread release([&] {
      std::this_thread::sleep_for(50ms);
      holder.reset();
    });
    auto older = ensure_single_instance(*file, quick);
    release.join();
    ASSERT_TRUE(older) << older.error();
    EXPECT_TRUE(*older);
    EXPECT_EQ(file_text(path), own);
  }
}

}  // namespace
}  // namespace zavrik_agent
