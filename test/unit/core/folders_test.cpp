/*
 * Checks that home_folder returns HOME when it is set and valid UTF-8, falls back to "." when HOME
 * is unset or not valid UTF-8, and returns an empty path for an empty HOME. support_folder appends
 * the same fixed Library/Application Support subfolder to whatever home it is given, including
 * ".".
 */
#include "core/folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace zavrik_agent::core {
namespace {

using test_support::scoped_env;

TEST(home_folder, is_home_or_the_current_folder_when_home_is_unset_or_not_utf8) {
  const struct {
    const char* name;
    std::optional<std::string> home;
    std::filesystem::path folder;
  } cases[] = {
      {"set", "/Users/qx", "/Users/qx"},
      {"accented", "/Users/Andr\xC3\xA9", "/Users/Andr\xC3\xA9"},
      {"unset", std::nullopt, "."},
      {"not UTF-8", "/Users/Andr\xE9", "."},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scoped_env home("HOME", c.home);
    EXPECT_EQ(home_folder(), c.folder);
  }
}

TEST(support_folder, lies_under_the_given_home) {
  EXPECT_EQ(support_folder("/Users/qx").string(), "/Users/qx/Library/Application Support/QXDiagnosticAgent");
  EXPECT_EQ(support_folder(".").string(), "./Library/Application Support/QXDiagnosticAgent");
}

}  // namespace
}  // namespace zavrik_agent::core
