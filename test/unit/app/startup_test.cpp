#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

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

}  // namespace
}  // namespace zavrik_agent
